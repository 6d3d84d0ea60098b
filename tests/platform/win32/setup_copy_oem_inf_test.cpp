// The INF store: copies take the first free oemN.inf, an identical INF is found instead of
// copied again, and two programs copying at once never share a name.
#include <gtest/gtest.h>

#include <thread>

#include "win32/setupapi.h"
#include "win32/winbase.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Copies INF files into the root's inf folder with SetupCopyOEMInfA and checks which oemN.inf name
// each one gets. Most checks of naming go through copy(), which gathers the result, error and
// names of one call, while the tests for bad requests, short buffers and threads call the API
// directly. What is already in the folder decides the outcome, so the order of the copies within a
// test matters.
class SetupCopyOemInfTest : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        createEnvironment();
    }
    // Copies with no-overwrite; returns the call's result, the error and the destination.
    struct Outcome {
        BOOL ok;
        DWORD error;
        std::string destination;
        std::string component;
    };
    Outcome copy(const fs::path& inf, DWORD style = SP_COPY_NOOVERWRITE) {
        char name[MAX_PATH] = {};
        PSTR component = nullptr;
        // Cleared so that a successful call doesn't report an error left by an earlier one.
        SetLastError(0);
        const BOOL ok = SetupCopyOEMInfA(Win32Path(inf).c_str(), nullptr, SPOST_PATH, style, name,
                                         MAX_PATH, nullptr, &component);
        // Braced initialisers run from left to right, so the error is read before the strings are
        // built. component may still be null after a failure, and a std::string can't be made from
        // null.
        return {ok, GetLastError(), name, component ? component : ""};
    }
};

TEST_F(SetupCopyOemInfTest, NewInfsTakeTheFirstFreeNameAndAnIdenticalOneIsFound) {
    WriteFile(dir_ / "a.inf", "[Version]\nA\n");
    WriteFile(dir_ / "b.inf", "[Version]\nB\n");
    const auto first = copy(dir_ / "a.inf");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.destination, Win32Path(root_ / "inf" / "oem0.inf"));
    EXPECT_EQ(first.component, "oem0.inf");
    EXPECT_EQ(ReadFile(root_ / "inf" / "oem0.inf"), "[Version]\nA\n");
    EXPECT_EQ(copy(dir_ / "b.inf").destination, Win32Path(root_ / "inf" / "oem1.inf"));

    const auto again = copy(dir_ / "a.inf");
    // With no-overwrite a duplicate counts as a failure, yet the destination is still filled in,
    // so the caller learns where the identical INF is stored.
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, ERROR_FILE_EXISTS);
    EXPECT_EQ(again.destination, Win32Path(root_ / "inf" / "oem0.inf"));
    // Style 0 drops no-overwrite: the same duplicate now succeeds, again under oem0.inf and not
    // under a new name.
    const auto overwrite = copy(dir_ / "a.inf", 0);
    EXPECT_TRUE(overwrite.ok);
    EXPECT_EQ(overwrite.destination, Win32Path(root_ / "inf" / "oem0.inf"));

    // With oem0.inf gone and oem1.inf still there, the search must fill the gap and not continue
    // at oem2.inf.
    fs::remove(root_ / "inf" / "oem0.inf");
    WriteFile(dir_ / "c.inf", "[Version]\nC\n");
    EXPECT_EQ(copy(dir_ / "c.inf").destination, Win32Path(root_ / "inf" / "oem0.inf"))
        << "a freed name is taken again";
    EXPECT_FALSE(fs::exists(root_ / "inf" / "oem2.inf"));
}

TEST_F(SetupCopyOemInfTest, RefusesBadRequestsWithTheirErrors) {
    WriteFile(dir_ / "a.inf", "[Version]\n");
    struct Case {
        const char* name;
        fs::path inf;
        DWORD mediaType, style;
        DWORD error;
    };
    // Each row has one fault. The replace-only row names an INF that exists, so its
    // ERROR_FILE_NOT_FOUND is about the store, which holds nothing to replace.
    const Case cases[] = {
        {"MissingInf", dir_ / "missing.inf", SPOST_PATH, SP_COPY_NOOVERWRITE, ERROR_FILE_NOT_FOUND},
        {"UnknownStyle", dir_ / "a.inf", SPOST_PATH, 0x400, ERROR_INVALID_FLAGS},
        {"UrlMedia", dir_ / "a.inf", SPOST_URL, 0, ERROR_INVALID_PARAMETER},
        {"ReplaceOnlyWithNothingToReplace", dir_ / "a.inf", SPOST_PATH, SP_COPY_REPLACEONLY,
         ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(SetupCopyOEMInfA(Win32Path(c.inf).c_str(), nullptr, c.mediaType, c.style,
                                      nullptr, 0, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(root_ / "inf" / "oem0.inf"));
}

TEST_F(SetupCopyOemInfTest, AShortNameBufferStillCopiesAndSaysHowMuchIsNeeded) {
    WriteFile(dir_ / "a.inf", "[Version]\n");
    // Four bytes can't hold the stored path. The copy is made all the same, so a FALSE with this
    // error doesn't mean that nothing was stored; required counts the terminator too.
    char name[4] = {};
    DWORD required = 0;
    EXPECT_FALSE(SetupCopyOEMInfA(Win32Path(dir_ / "a.inf").c_str(), nullptr, SPOST_PATH, 0, name,
                                  sizeof name, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, Win32Path(root_ / "inf" / "oem0.inf").size() + 1);
    EXPECT_TRUE(fs::exists(root_ / "inf" / "oem0.inf"));
}

TEST_F(SetupCopyOemInfTest, TwoProgramsCopyingTheSameInfsAtOnceStoreEachOnce) {
    constexpr int kInfs = 8;
    // The number in each text makes the contents differ; identical INFs would be stored only once.
    for (int i = 0; i < kInfs; ++i)
        WriteFile(dir_ / ("in" + std::to_string(i) + ".inf"), "[Version]\n" + std::to_string(i));
    // Each thread copies every INF; for each, one of them must find the other's copy.
    int copied[2][kInfs] = {};
    auto work = [&](int which) {
        for (int i = 0; i < kInfs; ++i) {
            const std::string inf = Win32Path(dir_ / ("in" + std::to_string(i) + ".inf"));
            if (SetupCopyOEMInfA(inf.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0,
                                 nullptr, nullptr))
                copied[which][i] = 1;
            else
                copied[which][i] = GetLastError() == ERROR_FILE_EXISTS ? 0 : -1;
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    for (int i = 0; i < kInfs; ++i)
        EXPECT_EQ(copied[0][i] + copied[1][i], 1) << "INF " << i;
    // The sums can't show one INF stored under two names, so the files themselves are counted: 8
    // for 8 INFs.
    size_t stored = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "inf"))
        stored += entry.path().extension() == ".inf";
    EXPECT_EQ(stored, static_cast<size_t>(kInfs));
}

} // namespace
} // namespace kilnar_test
