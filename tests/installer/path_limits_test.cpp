// System roots and program folders whose paths do not fit the platform's path buffers
// (MAX_PATH characters with the terminating zero): refused before anything is written, with
// the reason in the log, and a root that just fits installs as any other.
#include <gtest/gtest.h>

#include <algorithm>

#include "program_directory.h"
#include "sequence_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// `base` extended by folders to exactly `length` characters.
fs::path PathOfLength(const fs::path& base, size_t length) {
    fs::path path = base;
    while (path.string().size() < length) {
        const size_t missing = length - path.string().size() - 1; // after the separator
        EXPECT_GT(missing, 0u) << "no folder name fits in one character less";
        path /= std::string(std::clamp<size_t>(missing, 1, 200), 'r');
    }
    return path;
}

// Everything the installation writes under the root. The environment itself makes the
// standard folders and the registry.
struct Written {
    bool serviceKey;
    bool eventSourceKey;
    bool driverFile;
    bool storedInf;
};

struct PathCase {
    const char* name;
    size_t rootLength;    // 0: the fixture's short root
    size_t programLength; // 0: the fixture's short program folder
    const char* log;      // after the heading; empty: the installation ran
};

// The longest path under the root is "<root>\System32\drivers\Kilnar.sys", 28 characters
// more than the root; the system directory itself is 9 more.
const PathCase kPathCases[] = {
    {"ShortRoot", 0, 0, ""},
    {"RootWhoseDriverPathJustFits", 231, 0, ""},
    {"RootOneTooLongForTheDriverPath", 232, 0,
     "The system root is too long: its paths need 260 characters, at most 259 fit. Nothing was "
     "installed.\r\n"},
    {"RootTooLongForTheSystemDirectory", 251, 0,
     "The system root is too long: its paths need 279 characters, at most 259 fit. Nothing was "
     "installed.\r\n"},
    {"RootFarTooLong", 400, 0,
     "The system root is too long: its paths need 428 characters, at most 259 fit. Nothing was "
     "installed.\r\n"},
    {"ProgramFolderTooLongForTheInf", 0, 249,
     "The installer's folder is too long: its files need paths of at most 259 characters. "
     "Nothing was installed.\r\n"},
};

class PathLimitsTest : public SequenceFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathLimitsTest, ARootOrProgramFolderThatDoesNotFitIsRefusedBeforeAnyWrite) {
    const PathCase& c = GetParam();
    if (c.rootLength != 0)
        root_ = PathOfLength(dir_ / "root", c.rootLength);
    if (c.programLength != 0) {
        programDir_ = PathOfLength(dir_ / "program", c.programLength);
        fs::create_directories(programDir_);
        WriteFile(programDir_ / "Kilnar.sys", kDriverImage);
    }
    createEnvironment();
    WriteFile(programDir_ / "Kilnar.inf", "%A% = Kilnar_install, SCSI\\CdRomA\r\n");
    installer_->answers = {{"SCSI\\CdRomA", {ERROR_SUCCESS, false}}};

    EXPECT_EQ(runToEnd(), 1);
    const bool refused = *c.log != '\0';
    if (refused) {
        EXPECT_EQ(dialog_->logText(), std::string(kHeading) + c.log);
    } else {
        EXPECT_EQ(dialog_->logText(), std::string(kHeading) +
                                          "Update for 'SCSI\\CdRomA' succeeded\r\n"
                                          "The Kilnar.sys driver has been successfully "
                                          "installed.\r\n");
    }
    EXPECT_TRUE(dialog_->finished());
    EXPECT_TRUE(view_->okEnabled);
    EXPECT_EQ(dialog_->succeeded(), !refused);
    EXPECT_EQ(installer_->calls.size(), refused ? 0u : 1u);

    registry::KeyId key = 0;
    auto& reg = environment_->registry();
    const Written written{
        reg.openPath("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kilnar", key) ==
            registry::Error::Ok,
        reg.openPath("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kilnar", key) ==
            registry::Error::Ok,
        ReadFile(root_ / "System32" / "drivers" / "Kilnar.sys") == kDriverImage,
        !fs::is_empty(root_ / "inf") && fs::exists(root_ / "inf" / "oem0.inf")};
    EXPECT_EQ(written.serviceKey, !refused);
    EXPECT_EQ(written.eventSourceKey, !refused);
    EXPECT_EQ(written.driverFile, !refused);
    EXPECT_FALSE(written.storedInf) << "the scripted system stores nothing on an update";
}

INSTANTIATE_TEST_SUITE_P(Lengths, PathLimitsTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's own path cut short by its buffer would name another folder: no folder at all
// is given then, which the installation refuses.
class ProgramDirectoryTest : public Win32EnvironmentFixture {};

TEST_F(ProgramDirectoryTest, AProgramPathCutShortGivesNoProgramDirectory) {
    struct Case {
        size_t length;
        bool fits;
    };
    for (const Case c : {Case{100, true}, Case{259, true}, Case{260, false}, Case{300, false}}) {
        const fs::path folder = PathOfLength(dir_ / "program", c.length - 11); // "\\InstKilnar"
        environment_.reset();
        programDir_ = folder;
        createEnvironment();
        ASSERT_EQ(Win32Path(folder / "InstKilnar").size(), c.length);
        EXPECT_EQ(installer::ProgramDirectory(), c.fits ? Win32Path(folder) : "") << c.length;
    }
}

} // namespace
} // namespace kilnar_test
