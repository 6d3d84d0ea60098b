// The .reg text form: each value type as the registry editor writes it, hex runs that wrap
// within 80 columns and read back to the same bytes, and a tree in key order.
#include <gtest/gtest.h>

#include <sstream>

#include "registry/reg_text.h"
#include "registry_fixture.h"

namespace kilnar_test {
namespace {

using registry::Value;

// Checks the text made from registry values and key trees against exact expected strings. A table
// gives single values to FormatValueLine, a long binary value is wrapped and then parsed back by
// ParseHexRun, and a small tree from a real store goes through snapshot to the file and section
// formatters. Bytes turns text into value data, with any zeros the view's length includes.
std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One value and the exact line expected for it; name becomes the last part of the test's name.
struct LineCase {
    const char* name;
    Value value;
    const char* line;
};

// The view lengths are given because a view made from a plain literal stops at the first zero:
// "SCSI CDROM Class" is 16 characters, and 17 takes in its terminator. A string is quoted when its
// one zero is the last byte; with none, or with another inside, it falls back to hex(1) so that no
// byte is lost. Dword bytes are stored lowest first, so 3C 00 00 80 is written as 8000003c, and a
// dword of three bytes becomes hex(4). An empty name is written as @.
const LineCase kLineCases[] = {
    {"Dword", {"Type", 4, {1, 0, 0, 0}}, "\"Type\"=dword:00000001"},
    {"DwordHighBytes", {"Buffers", 4, {0x3C, 0, 0, 0x80}}, "\"Buffers\"=dword:8000003c"},
    {"String",
     {"Group", 1, Bytes(std::string_view("SCSI CDROM Class\0", 17))},
     "\"Group\"=\"SCSI CDROM Class\""},
    {"StringEscapes",
     {"Q\"", 1, Bytes(std::string_view("a\\b\"c\0", 6))},
     "\"Q\\\"\"=\"a\\\\b\\\"c\""},
    {"DefaultValue", {"", 1, Bytes(std::string_view("x\0", 2))}, "@=\"x\""},
    {"StringWithoutZero", {"S", 1, Bytes("ab")}, "\"S\"=hex(1):61,62"},
    {"StringWithZeroInside",
     {"S", 1, Bytes(std::string_view("a\0b\0", 4))},
     "\"S\"=hex(1):61,00,62,00"},
    {"ExpandString",
     {"ImagePath", 2, Bytes(std::string_view("C:\\x\0", 5))},
     "\"ImagePath\"=hex(2):43,3a,5c,78,00"},
    {"MultiString",
     {"DependOnGroup", 7, Bytes(std::string_view("ab\0\0", 4))},
     "\"DependOnGroup\"=hex(7):61,62,00,00"},
    {"Binary", {"B", 3, {0xDE, 0xAD}}, "\"B\"=hex:de,ad"},
    {"EmptyBinary", {"B", 3, {}}, "\"B\"=hex:"},
    {"ShortDword", {"D", 4, {1, 2, 3}}, "\"D\"=hex(4):01,02,03"},
};

class RegValueLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(RegValueLineTest, IsWrittenAsTheEditorWritesIt) {
    EXPECT_EQ(registry::FormatValueLine(GetParam().value), GetParam().line);
}

// The names must be unique and made of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Types, RegValueLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes of a hex run, read back through its continuation lines.
std::vector<uint8_t> ParseHexRun(const std::string& text) {
    std::vector<uint8_t> bytes;
    // The part up to the colon has to go first, because letters such as the e in "hex" would count
    // as digits.
    const std::string run = text.substr(text.find(':') + 1);
    std::string digits;
    for (char c : run)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c == ',' || c == '\\' || c == '\n' || c == ' ')
            continue;
        else
            ADD_FAILURE() << "unexpected character " << c;
    // Two digits make a byte, so "0a,ff" is gathered as "0aff" and gives 10 and 255.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(RegTextTest, LongHexRunsWrapWithinEightyColumnsAndLoseNothing) {
    Value value{"A rather long value name", 3, {}};
    // At three characters a byte, 300 bytes need about 900 columns, so the run must wrap. The step
    // of 7 passes through every byte value, as 7 and 256 share no factor.
    for (int i = 0; i < 300; ++i)
        value.data.push_back(static_cast<uint8_t>(i * 7));
    const std::string text = registry::FormatValueLine(value);
    std::istringstream lines(text);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_LE(line.size(), 80u) << line;
        // The text has no newline at its end, so reading the last line reaches the end of the
        // stream; that line is not continued and is exempt.
        if (!lines.eof()) {
            EXPECT_EQ(line.back(), '\\') << "a continued line ends in a backslash";
            // The comma before the backslash shows that the break falls between two bytes, not
            // inside one.
            EXPECT_EQ(line[line.size() - 2], ',');
        }
    }
    // Without this, a run left on a single short line would pass the loop with no continuation
    // checked.
    EXPECT_GT(count, 1u);
    EXPECT_EQ(ParseHexRun(text), value.data);
}

TEST_F(RegistryFixture, ARegFileHoldsEachKeyOfTheTreeInNameOrder) {
    const auto service = create("SYSTEM\\Services\\Kilnar");
    const auto parameters = create("SYSTEM\\Services\\Kilnar\\Parameters");
    // Type is set before Group, so the order expected below can't come from the order of writing.
    ASSERT_EQ(reg().setValue(service, "Type", 4, registry::DwordData(1)), registry::Error::Ok);
    ASSERT_EQ(reg().setValue(service, "Group", 1, registry::StringData("SCSI CDROM Class")),
              registry::Error::Ok);
    ASSERT_EQ(reg().setValue(parameters, "Buffers", 4, registry::DwordData(60)),
              registry::Error::Ok);
    registry::KeyTree tree;
    ASSERT_EQ(reg().snapshot(service, tree), registry::Error::Ok);
    // The header comes once, and each key's section ends in an empty line, the last one too. The
    // 60 stored above appears as 3c.
    EXPECT_EQ(registry::FormatRegFile(tree),
              "REGEDIT4\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Kilnar]\n"
              "\"Group\"=\"SCSI CDROM Class\"\n"
              "\"Type\"=dword:00000001\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Kilnar\\Parameters]\n"
              "\"Buffers\"=dword:0000003c\n"
              "\n");
    // With false, the subkey's section is left out; this function writes no header in either case.
    EXPECT_EQ(registry::FormatKeySections(tree, false),
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Kilnar]\n"
              "\"Group\"=\"SCSI CDROM Class\"\n"
              "\"Type\"=dword:00000001\n"
              "\n");
}

} // namespace
} // namespace kilnar_test
