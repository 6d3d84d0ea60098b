// The INF scan: which lines are models lines and what ID each gives, and an INF that fails
// part-way through reading.
#include <gtest/gtest.h>

#include <cerrno>

#include "inf_scan.h"
#include "win32/stdio_file.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

using installer::HardwareIdFromLine;

// Tests the scan at two levels: HardwareIdFromLine on single lines from a table, and ScanInf on
// whole files written to programDir_. The file tests check the returned IDs together with the log
// string the caller passes in, since a failure shows up only there. A line that is no models line
// gives nullopt, which differs from the empty ID of a models line with nothing after its comma.
struct LineCase {
    const char* name;
    const char* line;
    std::optional<std::string> id;
};

// In these rows commas directly after Kilnar_install are skipped first, then white space: ",,
// SCSI\CdRomX" gives SCSI\CdRomX, while " , SCSI\CdRomX" keeps its comma because the blank comes
// before it.
const LineCase kLineCases[] = {
    {"ModelsLine", "%DeviceDesc% = Kilnar_install, SCSI\\CdRomVENDOR_PRODUCT",
     "SCSI\\CdRomVENDOR_PRODUCT"},
    {"TwoCommasTwoBlanks", "%Desc%=Kilnar_install,,  SCSI\\CdRomX", "SCSI\\CdRomX"},
    {"TrailingWhiteSpace", "%Desc%=Kilnar_install,SCSI\\CdRomX \t\r", "SCSI\\CdRomX"},
    {"TabsAfterTheComma", "%Desc%=Kilnar_install,\t\tSCSI\\CdRomX", "SCSI\\CdRomX"},
    {"BlankBeforeTheComma", "%Desc%=Kilnar_install , SCSI\\CdRomX", ", SCSI\\CdRomX"},
    {"OtherCapitalisation", "%Desc%=KILNAR_INSTALL, SCSI\\CdRomX", std::nullopt},
    {"LowerCase", "%Desc%=kilnar_install, SCSI\\CdRomX", std::nullopt},
    {"SectionHeader", "[Kilnar_install]", std::nullopt},
    {"SectionHeaderWithSuffix", "[Kilnar_install.Services]", std::nullopt},
    {"BracketAnywhere", "%Desc%=Kilnar_install, SCSI\\CdRom[X]", std::nullopt},
    {"NoSection", "%Desc%=Other_install, SCSI\\CdRomX", std::nullopt},
    {"FirstOccurrenceCounts", "Kilnar_install,A Kilnar_install,B", "A Kilnar_install,B"},
    {"NothingAfterIt", "%Desc% = Kilnar_install,  ", ""},
};

class InfLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(InfLineTest, GivesTheIdOfAModelsLineAndNoneOtherwise) {
    EXPECT_EQ(HardwareIdFromLine(GetParam().line), GetParam().id);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, InfLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32EnvironmentFixture, ScanKeepsTheOrderOfTheInfAndSkipsOtherLines) {
    createEnvironment();
    // The last line has no line end and must still give its ID.
    WriteFile(programDir_ / "Kilnar.inf", "[Kilnar_Models]\r\n"
                                          "%A% = Kilnar_install, SCSI\\CdRomA\r\n"
                                          "; a comment\r\n"
                                          "[Kilnar_install]\r\n"
                                          "%B% = Kilnar_install,,  SCSI\\CdRomB\r\n"
                                          "%C% = Kilnar_install, SCSI\\CdRomC");
    std::string log;
    EXPECT_EQ(installer::ScanInf(Win32Path(programDir_ / "Kilnar.inf"), log),
              (std::vector<std::string>{"SCSI\\CdRomA", "SCSI\\CdRomB", "SCSI\\CdRomC"}));
    EXPECT_EQ(log, "");
}

TEST_F(Win32EnvironmentFixture, AnInfThatCannotBeOpenedGivesNoIdsSilently) {
    createEnvironment();
    // A log that already has text shows that the call neither adds to it nor clears it.
    std::string log = "before";
    EXPECT_TRUE(installer::ScanInf(Win32Path(programDir_ / "Kilnar.inf"), log).empty());
    EXPECT_EQ(log, "before");
}

TEST_F(Win32EnvironmentFixture, AReadErrorPartWayKeepsTheIdsFoundBeforeItAndLogsTheError) {
    const auto inf = programDir_ / "Kilnar.inf";
    std::string text = "%A% = Kilnar_install, SCSI\\CdRomBefore\n";
    // Padding past kBufferSize puts the second models line beyond the first piece read, so its ID
    // can only come from a later read.
    while (text.size() < win32::StdioFile::kBufferSize + 64)
        text += "; padding that fills the first piece of the file\n";
    text += "%B% = Kilnar_install, SCSI\\CdRomAfter\n";
    WriteFile(inf, text);
    // Only reads of this INF at an offset above 0 fail; the first piece, with SCSI\CdRomBefore in
    // it, arrives whole, and other files are not disturbed.
    createEnvironment([inf](const std::filesystem::path& file, uint64_t offset, size_t) {
        return file == inf && offset > 0 ? EIO : 0;
    });
    std::string log;
    EXPECT_EQ(installer::ScanInf(Win32Path(inf), log),
              std::vector<std::string>{"SCSI\\CdRomBefore"});
    EXPECT_EQ(log, "CFileException in CStdioFile::ReadString - The system cannot read from the "
                   "specified device.\r\n");
}

} // namespace
} // namespace kilnar_test
