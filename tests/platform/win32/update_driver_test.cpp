// UpdateDriverForPlugAndPlayDevicesA: its checks, and the system's answer through the device
// installer.
#include <gtest/gtest.h>

#include "win32/newdev.h"
#include "win32/winbase.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

// Checks how UpdateDriverForPlugAndPlayDevicesA validates a request and hands it to the device
// installer. SetUp only writes the INF; each test creates its own environment, because the first
// one needs the default installer and the others the fixture's recording one. That installer
// answers by hardware id and keeps its calls, which shows what got through.
class UpdateDriverTest : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        WriteFile(programDir_ / "Kilnar.inf", "[Version]\n");
        inf_ = Win32Path(programDir_ / "Kilnar.inf");
    }
    // Kept as a member so that the c_str() pointers passed to the calls stay valid for the whole
    // test.
    std::string inf_;
};

TEST_F(UpdateDriverTest, WithNoSystemRunningNoDeviceIsPresent) {
    installer_.reset(); // the environment's own default
    // Only the root is set, so the installer is the environment's default, which finds no device
    // for a valid request.
    win32::EnvironmentOptions options;
    options.root = root_;
    ASSERT_EQ(win32::Environment::create(std::move(options), environment_), ERROR_SUCCESS);
    BOOL reboot = TRUE;
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "SCSI\\CdRomX", inf_.c_str(),
                                                    INSTALLFLAG_FORCE, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
}

TEST_F(UpdateDriverTest, PassesTheSystemsAnswerBack) {
    createEnvironment();
    // Each answer pairs the error to return with the reboot flag. reboot starts FALSE below, so a
    // TRUE must come from this answer.
    installer_->answers["SCSI\\CdRomGOOD"] = {ERROR_SUCCESS, true};
    installer_->answers["SCSI\\CdRomDENIED"] = {ERROR_ACCESS_DENIED, false};
    BOOL reboot = FALSE;
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "SCSI\\CdRomGOOD", inf_.c_str(),
                                                   INSTALLFLAG_FORCE, &reboot));
    EXPECT_TRUE(reboot);
    ASSERT_EQ(installer_->calls.size(), 1u);
    EXPECT_EQ(installer_->calls[0].hardwareId, "SCSI\\CdRomGOOD");
    // The call was given a Win32 path, but the installer receives the host path.
    EXPECT_EQ(installer_->calls[0].infPath, programDir_ / "Kilnar.inf");
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, "SCSI\\CdRomDENIED", inf_.c_str(),
                                                    INSTALLFLAG_FORCE, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(UpdateDriverTest, BadRequestsNeverReachTheSystem) {
    createEnvironment();
    const std::string missing = Win32Path(programDir_ / "Missing.inf");
    struct Case {
        const char* name;
        const char* id;
        const char* inf;
        DWORD flags;
        DWORD error;
    };
    // One fault per row, with the rest of the request valid, so each error has a single cause. The
    // rows hold pointers into missing and inf_, which outlive them.
    const Case cases[] = {
        {"NoId", nullptr, inf_.c_str(), INSTALLFLAG_FORCE, ERROR_INVALID_PARAMETER},
        {"EmptyId", "", inf_.c_str(), INSTALLFLAG_FORCE, ERROR_INVALID_PARAMETER},
        {"NoInf", "SCSI\\CdRomX", nullptr, INSTALLFLAG_FORCE, ERROR_INVALID_PARAMETER},
        {"MissingInf", "SCSI\\CdRomX", missing.c_str(), INSTALLFLAG_FORCE, ERROR_FILE_NOT_FOUND},
        {"UnknownFlag", "SCSI\\CdRomX", inf_.c_str(), 0x100, ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        BOOL reboot = FALSE;
        EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesA(nullptr, c.id, c.inf, c.flags, &reboot))
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Checked after all the rows: not one of them may have reached the installer.
    EXPECT_TRUE(installer_->calls.empty());
}

} // namespace
} // namespace kilnar_test
