// The module path, the system directory, file copies and the system's texts for errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "win32/stdio_file.h"
#include "win32/winbase.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Checks the Win32 file calls against real files on the host. Each test plants files under
// programDir_ or root_, passes their Win32Path spelling to the call, then compares the return
// value, GetLastError and what is on disk. SetUp creates the environment before every test, and
// the tests rely on the system folders it lays out under root_. A StdioFile takes part only as the
// reader whose open handle blocks a copy.
class FilesTest : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        createEnvironment();
    }
};

TEST_F(FilesTest, ModuleAndSystemDirectoryAreWin32PathsThatCutAtTheBuffer) {
    char buffer[MAX_PATH] = {};
    const std::string module = Win32Path(programDir_ / "InstKilnar");
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, MAX_PATH), module.size());
    EXPECT_EQ(std::string(buffer), module);
    char shortBuffer[8] = {};
    // Eight bytes hold seven characters and the terminator. A cut path returns the buffer size, 8,
    // and not the path's length, so a caller detects the cut by comparing the result with the size
    // it passed.
    EXPECT_EQ(GetModuleFileNameA(nullptr, shortBuffer, sizeof shortBuffer), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(shortBuffer), module.substr(0, 7));

    const std::string system = Win32Path(root_ / "System32");
    EXPECT_EQ(GetSystemDirectoryA(buffer, MAX_PATH), system.size());
    EXPECT_EQ(std::string(buffer), system);
    // Unlike the module path, a short buffer here returns the size needed, terminator included.
    // Success returns the length without it, so a result larger than the buffer means failure.
    EXPECT_EQ(GetSystemDirectoryA(shortBuffer, sizeof shortBuffer), system.size() + 1);
    // The test makes none of these folders; they have to come from createEnvironment.
    for (const char* folder : {"System32/drivers", "System32/config", "inf"})
        EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
}

// Into the system root a copy is the root owner's alone, whoever runs the set-up (root, on a
// root that kilnard's user owns); elsewhere it keeps the source's mode, as on Windows.
TEST_F(FilesTest, CopyReplacesTheDestinationWithTheSourceBytesPrivateInTheRoot) {
    WriteFile(programDir_ / "Kilnar.sys", "new image");
    ::chmod((programDir_ / "Kilnar.sys").c_str(), 0755);
    WriteFile(root_ / "System32" / "drivers" / "Kilnar.sys", "old image, longer than the new");
    ::chmod((root_ / "System32" / "drivers" / "Kilnar.sys").c_str(), 0644);
    // As root: the folder is another user's, as kilnard's user owns its root.
    constexpr uid_t kOwner = 65534;
    const bool giveAway = geteuid() == 0;
    if (giveAway) {
        ASSERT_EQ(::chown((root_ / "System32" / "drivers").c_str(), kOwner, kOwner), 0);
    }
    // The directory exists as "drivers"; the caller may write it in any capitalisation.
    ASSERT_TRUE(CopyFileA(Win32Path(programDir_ / "Kilnar.sys").c_str(),
                          (Win32Path(root_ / "System32") + "\\DRIVERS\\Kilnar.sys").c_str(),
                          FALSE));
    EXPECT_EQ(ReadFile(root_ / "System32" / "drivers" / "Kilnar.sys"), "new image");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "System32" / "drivers" / "Kilnar.sys").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, giveAway ? kOwner : geteuid());
    EXPECT_EQ(info.st_gid, giveAway ? kOwner : getegid());
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(root_ / "System32" / "drivers"))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    ASSERT_TRUE(CopyFileA(Win32Path(programDir_ / "Kilnar.sys").c_str(),
                          Win32Path(dir_ / "Kilnar.sys").c_str(), FALSE));
    ASSERT_EQ(::stat((dir_ / "Kilnar.sys").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "outside the root the source's mode";
}

TEST_F(FilesTest, CopyFailuresCarryTheirErrors) {
    WriteFile(programDir_ / "Kilnar.sys", "image");
    WriteFile(root_ / "existing", "there");
    struct Case {
        const char* name;
        fs::path source, destination;
        BOOL failIfExists;
        DWORD error;
    };
    // Each row breaks one condition. In the last one both files are present, so only failIfExists
    // can make the copy fail.
    const Case cases[] = {
        {"MissingSource", programDir_ / "Missing.sys", root_ / "x", FALSE, ERROR_FILE_NOT_FOUND},
        {"MissingFolder", programDir_ / "Kilnar.sys", root_ / "nowhere" / "x", FALSE,
         ERROR_PATH_NOT_FOUND},
        {"SourceIsAFolder", programDir_, root_ / "x", FALSE, ERROR_ACCESS_DENIED},
        {"ExistsAndMustNot", programDir_ / "Kilnar.sys", root_ / "existing", TRUE,
         ERROR_FILE_EXISTS},
    };
    for (const auto& c : cases) {
        // Clearing the error keeps the code of the previous row from passing for this one's.
        SetLastError(0);
        EXPECT_FALSE(CopyFileA(Win32Path(c.source).c_str(), Win32Path(c.destination).c_str(),
                               c.failIfExists))
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // The refused copy must leave the existing file's content alone.
    EXPECT_EQ(ReadFile(root_ / "existing"), "there");
}

TEST_F(FilesTest, AFileOpenForReadingWithWritingDeniedCannotBeReplaced) {
    WriteFile(programDir_ / "Kilnar.inf", "line\n");
    WriteFile(root_ / "copy.inf", "old\n");
    std::unique_ptr<win32::StdioFile> reader;
    // The block lasts as long as this object: while reader is open the copy fails with a sharing
    // violation, and resetting it lets the very same copy succeed.
    ASSERT_EQ(win32::StdioFile::open(Win32Path(root_ / "copy.inf").c_str(), reader), ERROR_SUCCESS);
    EXPECT_FALSE(CopyFileA(Win32Path(programDir_ / "Kilnar.inf").c_str(),
                           Win32Path(root_ / "copy.inf").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    reader.reset();
    EXPECT_TRUE(CopyFileA(Win32Path(programDir_ / "Kilnar.inf").c_str(),
                          Win32Path(root_ / "copy.inf").c_str(), FALSE));
    EXPECT_EQ(ReadFile(root_ / "copy.inf"), "line\n");
}

TEST_F(FilesTest, SystemTextsEndInALineEndAndUnknownCodesHaveNone) {
    char text[MAX_PATH] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, ERROR_FILE_NOT_FOUND, 0, text, MAX_PATH, nullptr);
    EXPECT_EQ(std::string(text), "The system cannot find the file specified.\r\n");
    // The returned length counts the closing \r\n but not the terminator.
    EXPECT_EQ(length, std::strlen(text));
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678, 0, text, MAX_PATH, nullptr),
        0u);
    // A text that doesn't fit gives 0 and an error, where GetModuleFileNameA returns the buffer
    // size.
    char tiny[4] = {};
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, tiny,
                             sizeof tiny, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
} // namespace kilnar_test
