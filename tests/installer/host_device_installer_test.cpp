// The device installer that asks kilnard: with no host answering at its socket there are no
// devices to update, and the INF store is left as it was.
#include <gtest/gtest.h>

#include "host_device_installer.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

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
        const auto result = installer.updateDriver("SCSI\\CdRomKILNAR__EMULATED_RECORDE",
                                                   programDir_ / "Kilnar.inf");
        EXPECT_EQ(result.error, ERROR_NO_SUCH_DEVINST) << c.name;
        EXPECT_FALSE(result.rebootRequired) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "inf")) << c.name;
    }
}

} // namespace
} // namespace kilnar_test
