// The Kilnar.inf the build places beside InstKilnar names the hardware IDs that the emulated
// recorder and the emulated cache drive report in their default identities, so that a fresh
// installation binds them.
#include <gtest/gtest.h>

#include <algorithm>

#include "build_locations.h"
#include "inf_scan.h"
#include "scsiport/bus.h"
#include "targets/emulated_disk.h"
#include "targets/emulated_recorder.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

bool Names(const std::vector<std::string>& infIds, const std::vector<std::string>& deviceIds) {
    return std::any_of(infIds.begin(), infIds.end(), [&](const std::string& id) {
        return std::find(deviceIds.begin(), deviceIds.end(), id) != deviceIds.end();
    });
}

TEST_F(Win32EnvironmentFixture, ShippedInfNamesTheEmulatedDevicesDefaultIdentities) {
    createEnvironment();
    const auto inf = std::filesystem::path(kilnar_build::kInstaller).parent_path() / "Kilnar.inf";
    std::string log;
    const auto ids = installer::ScanInf(Win32Path(inf), log);
    EXPECT_EQ(log, "");
    ASSERT_FALSE(ids.empty());

    targets::EmulatedRecorder recorder{targets::RecorderConfig{}};
    targets::EmulatedDisk cacheDrive{targets::DiskConfig{}};
    const auto recorderIds = scsiport::ScsiBus::hardwareIds(recorder.identity());
    const auto cacheDriveIds = scsiport::ScsiBus::hardwareIds(cacheDrive.identity());
    EXPECT_TRUE(Names(ids, recorderIds)) << recorderIds.front();
    EXPECT_TRUE(Names(ids, cacheDriveIds)) << cacheDriveIds.front();
    for (const auto& id : ids)
        EXPECT_TRUE(Names({id}, recorderIds) || Names({id}, cacheDriveIds))
            << id << " names no emulated device";
}

} // namespace
} // namespace kilnar_test
