// Counted strings (ANSI is Latin-1 on this platform), memory comparison, and the text helpers
// of the control surface (GUIDs, UTF-8/UTF-16, pool tag names).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "nt/ex.h"
#include "nt/rtl.h"
#include "system_impl.h"

namespace {

// With the one-byte terminator added, the largest MaximumLength is 0xFFFF, which still fits a
// USHORT.
constexpr USHORT kMaxAnsiLength = 0xFFFE;    // leaves room for the terminator
// Even, so it holds whole characters: 32766 of them, and the two-byte terminator brings
// MaximumLength to 0xFFFE.
constexpr USHORT kMaxUnicodeLength = 0xFFFC; // bytes, likewise

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Upper case for comparisons: ASCII and the Latin-1 letters.
WCHAR Upcase(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return WCHAR(c - 0x20);
    // In Latin-1 the lower-case letters also sit 0x20 above their capitals, so 0xE9 becomes 0xC9.
    // 0xF7 is the division sign, not a letter, and 0xFF is left alone because its capital lies
    // outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return WCHAR(c - 0x20);
    return c;
}

} // namespace

void RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

// Nothing is copied: the result points into SourceString, which must outlive it. A null source
// gives an empty string with a null buffer and no capacity. A longer source is described only up
// to kMaxAnsiLength, and then the character after Length is not a terminator.
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    size_t length = SourceString ? std::strlen(SourceString) : 0;
    if (length > kMaxAnsiLength)
        length = kMaxAnsiLength;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = USHORT(length);
    DestinationString->MaximumLength = SourceString ? USHORT(length + 1) : 0;
}

// Like the ANSI form, this only points at the source. Lengths are in bytes, so a three-character
// source gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t length = 0;
    if (SourceString)
        while (SourceString[length] != 0)
            ++length;
    size_t bytes = std::min<size_t>(length * sizeof(WCHAR), kMaxUnicodeLength);
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = SourceString ? USHORT(bytes + sizeof(WCHAR)) : 0;
}

// Each Latin-1 byte becomes one UTF-16 unit, so the size is known before anything is written.
// Every failure returns before the destination is changed. A buffer allocated here is released
// with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                      const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t count = SourceString->Length;
    size_t bytes = count * sizeof(WCHAR);
    if (bytes > kMaxUnicodeLength)
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(
            ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), nt::kRtlStringTag));
        if (!buffer)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        // A caller's buffer needs room for the characters only; the terminator is added below if
        // it fits.
        DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    } else if (DestinationString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The cast through UCHAR stops sign extension where char is signed: byte 0xE9 must become
    // 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < count; ++i)
        DestinationString->Buffer[i] = WCHAR(UCHAR(SourceString->Buffer[i]));
    DestinationString->Length = USHORT(bytes);
    if (DestinationString->MaximumLength >= bytes + sizeof(WCHAR))
        DestinationString->Buffer[count] = 0;
    return STATUS_SUCCESS;
}

// The text is built first because its length depends on the surrogate pairs, and only then is the
// destination checked or allocated. The units 0041 D83D DE00 give "A?", so count is 2 and an
// allocated buffer takes 3 bytes.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    // One character per code point: a surrogate pair becomes a single '?'.
    std::string text;
    size_t units = SourceString->Length / sizeof(WCHAR);
    for (size_t i = 0; i < units; ++i) {
        WCHAR c = SourceString->Buffer[i];
        // Skipping the low half here is what makes a pair one character. A lone surrogate is above
        // 0xFF and becomes '?' by itself.
        if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(SourceString->Buffer[i + 1]))
            ++i;
        text.push_back(c <= 0xFF ? char(c) : '?');
    }
    size_t count = text.size();
    if (AllocateDestinationString) {
        auto* buffer =
            static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, count + 1, nt::kRtlStringTag));
        if (!buffer)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = USHORT(count + 1);
    } else if (DestinationString->MaximumLength < count) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(DestinationString->Buffer, text.data(), count);
    DestinationString->Length = USHORT(count);
    if (DestinationString->MaximumLength > count)
        DestinationString->Buffer[count] = 0;
    return STATUS_SUCCESS;
}

// The buffer must come from an allocating conversion, since it is freed under kRtlStringTag.
// Clearing the descriptor makes a second call harmless, because a null buffer is skipped.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer)
        ExFreePoolWithTag(UnicodeString->Buffer, nt::kRtlStringTag);
    *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer)
        ExFreePoolWithTag(AnsiString->Buffer, nt::kRtlStringTag);
    *AnsiString = ANSI_STRING{0, 0, nullptr};
}

// Truncates silently to the destination's capacity and returns no status, so a caller that cares
// must compare lengths itself. A null source empties the destination but leaves its buffer and
// capacity alone.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    // An odd capacity would otherwise split a character: with MaximumLength 5 and a 6-byte source,
    // 5 bytes are rounded down to 4.
    bytes &= USHORT(~1u); // whole characters only
    // memmove, because source and destination may overlap.
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (DestinationString->MaximumLength >= bytes + sizeof(WCHAR))
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// The sign gives the order and zero means equal. Units are compared by value, not by any
// language's collation, and when one string is a prefix of the other the shorter sorts first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    size_t length1 = String1->Length / sizeof(WCHAR);
    size_t length2 = String2->Length / sizeof(WCHAR);
    size_t common = std::min(length1, length2);
    for (size_t i = 0; i < common; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b)
            return LONG(a) - LONG(b);
    }
    return LONG(length1) - LONG(length2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    // Different lengths can never be equal, since Upcase maps one unit to one unit; checking them
    // first avoids the scan.
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Returns how many leading bytes match, not an ordering as memcmp does: equal blocks give Length,
// and a difference in the first byte gives 0.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

namespace nt {

std::string GuidToString(const GUID& guid) {
    // The braced form takes 38 characters plus the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string ToUtf8(const UNICODE_STRING& s) {
    std::string out;
    size_t units = s.Buffer ? s.Length / sizeof(WCHAR) : 0;
    for (size_t i = 0; i < units; ++i) {
        char32_t c = s.Buffer[i];
        if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(s.Buffer[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // which is written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(s.Buffer[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Never fails: malformed input turns into U+FFFD. Only one byte is consumed for it, so decoding
// resumes at the very next byte and a valid character after a broken one is kept. C0 80, an
// overlong zero, therefore yields two U+FFFD.
std::u16string ToUtf16(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        auto lead = UCHAR(s[i]);
        // The lead byte's high bits tell how many continuation bytes follow; SIZE_MAX marks a byte
        // that cannot start a character.
        size_t extra = lead < 0x80           ? 0
                       : (lead >> 5) == 0x6  ? 1
                       : (lead >> 4) == 0xE  ? 2
                       : (lead >> 3) == 0x1E ? 3
                                             : SIZE_MAX;
        char32_t c = 0xFFFD;
        size_t used = 1;
        if (extra == 0) {
            c = lead;
        } else if (extra != SIZE_MAX && i + extra < s.size()) {
            // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 continuation
            // bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
            char32_t value = lead & (0x3F >> extra);
            bool valid = true;
            for (size_t k = 1; k <= extra && valid; ++k) {
                auto next = UCHAR(s[i + k]);
                valid = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            // Overlong forms, surrogates and values beyond Unicode are not valid UTF-8.
            constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
            if (valid && value >= kMinimum[extra] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                c = value;
                used = extra + 1;
            }
        }
        if (c >= 0x10000) {
            // Undoes the pairing in ToUtf8: 0x1F600 leaves 0xF600 after the subtraction, whose
            // upper ten bits give D83D and lower ten DE00.
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += used;
    }
    return out;
}

// The lowest byte comes first, so 0x64636261 reads "abcd". Unprintable bytes show as '.', which
// keeps the name at four characters in reports.
std::string TagName(ULONG tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        auto c = char((tag >> (8 * i)) & 0xFF);
        name.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return name;
}

} // namespace nt
