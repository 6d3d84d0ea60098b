// Basic types of the kernel platform. Widths follow the Windows model (ULONG is 32 bits)
// whatever the host's data model is; pointer-sized types follow the host.
#pragma once

#include <cstddef>
#include <cstdint>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using PCHAR = char*;
using PCSTR = const char*;
using PSTR = char*;
using UCHAR = uint8_t;
using PUCHAR = uint8_t*;
using WCHAR = char16_t;
using PWCHAR = char16_t*;
using PCWSTR = const char16_t*;
using PWSTR = char16_t*;
using SHORT = int16_t;
using USHORT = uint16_t;
using PUSHORT = uint16_t*;
using LONG = int32_t;
using PLONG = int32_t*;
using ULONG = uint32_t;
using PULONG = uint32_t*;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using NTSTATUS = int32_t;
using ACCESS_MASK = ULONG;
using CCHAR = char;
using CSHORT = int16_t;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// Counted strings. Length and MaximumLength are in bytes.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using STRING = ANSI_STRING;
using PANSI_STRING = ANSI_STRING*;
using PSTRING = ANSI_STRING*;

struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

using KPRIORITY = LONG;

enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

enum KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    // An idle worker thread waiting for its next piece of work: the wait has no end of its own
    // and is never reported as a hang.
    WrQueue,
};

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
};

// Builds a pool tag from its four characters as they read in a dump ("KlnX").
constexpr ULONG PoolTag(const char (&s)[5]) {
    return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 |
           ULONG(UCHAR(s[3])) << 24;
}

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(p) ((void)(p))

inline constexpr bool NT_SUCCESS(NTSTATUS s) {
    return s >= 0;
}
