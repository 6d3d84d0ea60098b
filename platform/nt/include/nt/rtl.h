// Run-time library: counted strings and memory helpers.
#pragma once

#include <cstring>

#include "nt/status.h"
#include "nt/types.h"

void RtlInitString(PSTRING DestinationString, PCSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Converts ANSI (Latin-1 on this platform) to UTF-16. With AllocateDestinationString FALSE the
// result goes into the destination's own buffer and STATUS_BUFFER_OVERFLOW is returned when
// it does not fit; with TRUE a buffer is allocated from pool, freed by RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                      const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString);
// UTF-16 to ANSI; characters outside Latin-1 become '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                      PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);

// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

inline void RtlZeroMemory(void* Destination, SIZE_T Length) { std::memset(Destination, 0, Length); }
inline void RtlFillMemory(void* Destination, SIZE_T Length, UCHAR Fill) {
    std::memset(Destination, Fill, Length);
}
inline void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);
}

// Doubly linked lists with a head.
inline void InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY last = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = last;
    last->Flink = Entry;
    ListHead->Blink = Entry;
}
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY first = ListHead->Flink;
    Entry->Flink = first;
    Entry->Blink = ListHead;
    first->Blink = Entry;
    ListHead->Flink = Entry;
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY prev = Entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Flink;
    RemoveEntryList(entry);
    return entry;
}
