// The device installer that asks kilnard: with no host answering at its socket there are no
// devices to update, and the INF store is left as it was; a host that goes away mid-request
// fails the update with the reason, on a root of any length, and takes back its own copy.
#include <gtest/gtest.h>

#include "host_device_installer.h"
#include "vanishing_host.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "SCSI\\CdRomKILNAR__EMULATED_RECORDE";

class HostDeviceInstallerTest : public Win32EnvironmentFixture {};

TEST_F(HostDeviceInstallerTest, NoHostAtTheSocketMeansNoSuchDevice) {
    createEnvironment();
    WriteFile(programDir_ / "Kilnar.inf", "[Manufacturer]\n");
    struct Case {
        const char* name;
        std::filesystem::path socket;
    };
    WriteFile(dir_ / "not-a-socket", "");
    const Case cases[] = {
        {"nothing at the path", dir_ / "kilnard.sock"},
        {"a file that is no socket", dir_ / "not-a-socket"},
    };
    for (const Case& c : cases) {
        installer::HostDeviceInstaller installer(c.socket.string());
        const auto result = installer.updateDriver(kId, programDir_ / "Kilnar.inf");
        EXPECT_EQ(result.error, ERROR_NO_SUCH_DEVINST) << c.name;
        EXPECT_FALSE(result.rebootRequired) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "inf")) << c.name;
        EXPECT_EQ(installer.failureReason(kId), "") << c.name;
        // What the log then says: no host answered there.
        EXPECT_EQ(installer.unansweredSystem(), c.socket.string()) << c.name;
    }
}

TEST_F(HostDeviceInstallerTest, AHostThatGoesAwayFailsTheUpdateWithTheReasonOnAnyRootLength) {
    struct Case {
        const char* name;
        size_t rootLength; // 0: the fixture's short root
        bool infAlreadyStored;
    };
    // Past 259 characters for "<root>\inf\oem0.inf" the store's name no longer fits a
    // MAX_PATH buffer.
    const Case cases[] = {
        {"short root, new copy", 0, false},
        {"short root, identical copy in the store", 0, true},
        {"long root, new copy", 300, false},
        {"long root, identical copy in the store", 300, true},
    };
    const std::string inf = "%A% = Kilnar_install, SCSI\\CdRomA\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        environment_.reset();
        fs::remove_all(dir_ / "root");
        root_ = dir_ / "root";
        while (root_.string().size() < c.rootLength)
            root_ /= std::string(std::min<size_t>(c.rootLength - root_.string().size(), 100), 'r');
        createEnvironment();
        WriteFile(programDir_ / "Kilnar.inf", inf);
        if (c.infAlreadyStored)
            WriteFile(root_ / "inf" / "oem0.inf", inf);

        const fs::path socket = dir_ / "host.sock";
        fs::remove(socket);
        VanishingHost host(socket);
        installer::HostDeviceInstaller installer(socket.string());
        const auto result = installer.updateDriver(kId, programDir_ / "Kilnar.inf");
        EXPECT_EQ(result.error, ERROR_GEN_FAILURE);
        EXPECT_EQ(installer.failureReason(kId).rfind("the host went away", 0), 0u)
            << installer.failureReason(kId);
        EXPECT_EQ(installer.failureReason("SCSI\\CdRomOTHER"), "");
        EXPECT_EQ(installer.unansweredSystem(), "") << "a host answered, then went away";
        std::vector<std::string> stored;
        for (const auto& entry : fs::directory_iterator(root_ / "inf"))
            if (entry.path().extension() == ".inf")
                stored.push_back(entry.path().filename().string());
        EXPECT_EQ(stored, c.infAlreadyStored ? std::vector<std::string>{"oem0.inf"}
                                             : std::vector<std::string>{})
            << "an identical copy stays, the installer's own is taken back";
    }
}

} // namespace
} // namespace kilnar_test
