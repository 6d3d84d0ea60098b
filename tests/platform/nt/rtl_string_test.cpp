// Counted strings: conversions both ways, overflow of caller buffers, pool-allocated results,
// comparisons, and the UTF-8/UTF-16 and GUID helpers.
#include <gtest/gtest.h>

#include "nt/ex.h"
#include "nt/rtl.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

// Drives the counted-string routines over ANSI_STRING and UNICODE_STRING, whose lengths are in
// bytes, so many expectations are twice a character count. The fixture supplies a running system,
// which lets tests count the pool blocks a conversion allocates and make such an allocation fail.
// Conversions called with TRUE allocate their result, which the caller must free; with FALSE they
// fill the caller's buffer. The memory and text helper tests need no system and use plain TEST.
class RtlStringTest : public SystemFixture {};

// The result borrows the text instead of copying it, so the text must outlive it and the string
// must not be passed to RtlFreeUnicodeString.
UNICODE_STRING Unicode(const char16_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

TEST_F(RtlStringTest, InitMeasuresInBytesAndCountsTheTerminatorInTheMaximum) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
    UNICODE_STRING u = Unicode(u"abc");
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    // With no source there is no terminator to count, so the maximum is 0 too, unlike the 2 bytes
    // beyond Length seen above.
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
}

TEST_F(RtlStringTest, AnsiIsLatin1BothWays) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Gr\xFC\xDF");
    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    // Length is 8 bytes for the four characters, so it is halved to get the count std::u16string
    // expects.
    EXPECT_EQ(std::u16string(wide.Buffer, wide.Length / 2), u"Gr\u00FC\u00DF");
    EXPECT_EQ(sys().outstandingBlocks(PoolTag("Rtls")), 1u);

    ANSI_STRING back{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "Gr\xFC\xDF");
    // The terminator lies just outside Length: four characters occupy indexes 0 to 3 and the zero
    // is at index 4.
    EXPECT_EQ(back.Buffer[back.Length], '\0');
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(sys().outstandingBlocks(), 0u);
}

TEST_F(RtlStringTest, CharactersOutsideLatin1BecomeQuestionMarks) {
    // A surrogate pair is one character, so one '?'.
    UNICODE_STRING wide = Unicode(u"a\u20AC\U0001F600b");
    char buffer[16];
    // Length starts at 0 and the conversion sets it; the capacity comes from MaximumLength, here
    // 16 bytes.
    ANSI_STRING ansi{0, sizeof buffer, buffer};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &wide, FALSE), STATUS_SUCCESS);
    // The source has five UTF-16 units: one for 'a', one for U+20AC, two for the surrogate pair
    // and one for 'b'. They give four bytes.
    EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "a??b");
}

TEST_F(RtlStringTest, CallerBuffersThatAreTooSmallOverflow) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "12345");
    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    // Five characters need 10 bytes, and four WCHARs hold 8.
    UNICODE_STRING wide{0, sizeof small, small};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small[0], u'x'); // nothing written
    // Exactly fitting: no room for a terminator, none written past the buffer.
    WCHAR exact[5];
    UNICODE_STRING fit{0, sizeof exact, exact};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fit, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(fit.Length, 10);

    UNICODE_STRING source = Unicode(u"123456");
    // Six characters cannot fit in five bytes even without a terminator, so this overflows on the
    // text alone.
    char narrow[5];
    ANSI_STRING tooSmall{0, sizeof narrow, narrow};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&tooSmall, &source, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST_F(RtlStringTest, ResultsTooLongForACountedStringAreRefused) {
    // The source length of 40000 still fits a USHORT, but the wide result would need 80000 bytes,
    // past the limit of 65535. The result is therefore what is refused, and no block may stay
    // behind.
    std::string longText(40000, 'x');
    ANSI_STRING ansi{USHORT(longText.size()), USHORT(longText.size()), longText.data()};
    UNICODE_STRING wide{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(sys().outstandingBlocks(), 0u);
}

TEST_F(RtlStringTest, AllocationFailureIsReported) {
    // The 0 lets no matching allocation through first and the 1 makes the next one fail, so the
    // conversion's own buffer request is hit.
    sys().addFault(nt::FaultRule{PoolTag("Rtls"), 0, 1});
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "abc");
    UNICODE_STRING wide{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
}

TEST_F(RtlStringTest, CopyTruncatesToTheDestination) {
    UNICODE_STRING source = Unicode(u"abcdef");
    WCHAR buffer[4];
    UNICODE_STRING destination{0, sizeof buffer, buffer};
    // This routine returns no status, so a caller learns of truncation just from the lengths: 12
    // source bytes become 8.
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(destination.Length, 8);
    EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
    RtlCopyUnicodeString(&destination, nullptr);
    EXPECT_EQ(destination.Length, 0);
}

TEST_F(RtlStringTest, Comparisons) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        BOOLEAN caseInsensitive;
        int sign;
    };
    // Lower case sorts after upper case when case counts ('a' is 0x61, 'A' is 0x41), and a prefix
    // sorts before the longer string. The accented pair shows that case folding goes beyond ASCII.
    const Case cases[] = {
        {u"abc", u"abc", FALSE, 0}, {u"abc", u"ABC", FALSE, 1}, {u"abc", u"ABC", TRUE, 0},
        {u"ab", u"abc", FALSE, -1}, {u"abd", u"abc", FALSE, 1}, {u"\u00E9", u"\u00C9", TRUE, 0},
        {u"", u"", FALSE, 0},
    };
    for (const auto& c : cases) {
        UNICODE_STRING a = Unicode(c.a), b = Unicode(c.b);
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Reduces the result to -1, 0 or 1, because its sign is the contract and its size is not.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    }
}

TEST(RtlMemoryTest, CompareMemoryCountsTheEqualPrefix) {
    const char a[] = "abcdef";
    const char b[] = "abcxef";
    // Unlike memcmp, the result is a length: the arrays first differ at index 3, so three bytes
    // match. A full match returns the length asked for.
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

TEST(TextHelpersTest, GuidInRegistryForm) {
    GUID guid{0xB1181E90, 0xB971, 0x11D4, {0xB7, 0x63, 0x00, 0x00, 0xC0, 0xFE, 0x1D, 0x9E}};
    EXPECT_EQ(nt::GuidToString(guid), "{B1181E90-B971-11D4-B763-0000C0FE1D9E}");
}

TEST(TextHelpersTest, Utf8AndUtf16RoundTrip) {
    const std::u16string samples[] = {u"", u"plain", u"Gr\u00FC\u00DF \u20AC", u"\U0001F600x"};
    for (const auto& sample : samples) {
        // Lengths are in bytes and leave out the terminator. The const_cast is needed because
        // Buffer is not const; the conversion just reads it.
        UNICODE_STRING s{USHORT(sample.size() * 2), USHORT(sample.size() * 2),
                         const_cast<char16_t*>(sample.data())};
        EXPECT_EQ(nt::ToUtf16(nt::ToUtf8(s)), sample);
    }
    // A fixed byte sequence pins the encoding itself, since a round trip would also pass if both
    // directions shared the same mistake.
    EXPECT_EQ(nt::ToUtf16("\xE2\x82\xAC"), u"\u20AC");
}

TEST(TextHelpersTest, MalformedInputBecomesReplacementCharacters) {
    // The literal is split because a hex escape takes in following hex digits: "\xFFb" would be
    // read as one escape.
    EXPECT_EQ(nt::ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(nt::ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong '/'
    // Two bytes give two replacements, one for each byte and not one for the whole broken
    // sequence.
    EXPECT_EQ(nt::ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD"); // cut short
    char16_t lone[] = {0xD800, u'a'};
    UNICODE_STRING s{4, 4, lone};
    // The high surrogate has no low one after it, so it becomes U+FFFD (EF BF BD), and the 'a'
    // that follows is kept.
    EXPECT_EQ(nt::ToUtf8(s), "\xEF\xBF\xBD"
                             "a");
}

} // namespace
