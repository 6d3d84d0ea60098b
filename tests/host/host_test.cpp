// The embedded host: boots a root from a configuration, starts each configured unit under the
// driver, and shuts down with nothing left for the verifier to find.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "build_locations.h"
#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_host::Host;
using kilnar_host::HostConfig;

// Boots complete hosts with emulated units and a real driver image on a temporary root, then looks
// at the result through the device list, the bus, the device interfaces and the files left behind.
// Each test writes its configuration through config(), constructs a Host, which boots it or throws
// HostError, and calls shutdown(), whose returned list of findings must be empty. The tests also
// cover how the driver image is chosen, how a failed boot cleans up and how volumes map to
// directories. Hosts are locals, so they are gone before TearDown removes the root.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-host-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // The devices text is appended after the host's keys and may hold whole tables, volumes
    // included, or be empty. The time scale is passed as text because it is pasted into the TOML.
    HostConfig config(const std::string& devices, const std::string& timeScale = "0.001") {
        return HostConfig::parse("[host]\nroot = \"" + root_.string() +
                                     "\"\ntime_scale = " + timeScale + "\n" + devices,
                                 "test.toml");
    }

    fs::path root_;
};

// The order matters, as the tests index devices() by it: 0 and 1 are recorders, 2 is the disk. The
// store of rec1 goes through ".." but still ends inside the root, so it is accepted and shows how
// the path is normalised.
const char* const kTwoRecordersAndACache = R"(
[[device]]
name = "rec0"
kind = "emulated-recorder"
medium = "dvd+r"
store = "discs/rec0.disc"
[[device]]
name = "rec1"
kind = "emulated-recorder"
vendor = "ACME"
product = "BURNER 9000"
medium = "cd-r"
store = "discs/sub/../rec1.disc"
[[device]]
name = "cache"
kind = "emulated-disk"
vendor = "DARID"
product = "DESKTOP"
)";

// Goes from the object back to its name by looking up every known name and comparing pointers.
// Without a match it returns an empty string, which then shows up in the compared set.
std::string NameOf(nt::System& system, PDEVICE_OBJECT device) {
    for (const auto& name : system.deviceNames())
        if (system.findDevice(name) == device)
            return name;
    return "";
}

TEST_F(HostTest, BootsTwoRecordersAndACacheDriveAndShutsDownClean) {
    Host host(config(kTwoRecordersAndACache));
    // SetUp made nothing but the root, so these folders have to come from the boot.
    for (const char* folder : {"System32/drivers", "inf", "discs", "log"})
        EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;

    ASSERT_EQ(host.devices().size(), 3u);
    // A set leaves open which unit got which number. Two units with the same name would collapse
    // into one entry and fail the comparison.
    std::set<std::string> names;
    for (const auto& device : host.devices()) {
        EXPECT_EQ(device.startStatus, STATUS_SUCCESS) << device.config.name;
        ASSERT_NE(device.node, nullptr);
        EXPECT_TRUE(device.node->started) << device.config.name;
        PDEVICE_OBJECT fdo = host.deviceObject(device);
        ASSERT_NE(fdo, nullptr) << device.config.name;
        names.insert(NameOf(host.system(), fdo));
    }
    EXPECT_EQ(names, (std::set<std::string>{"\\Device\\VeVaveru0", "\\Device\\VeVaveru1",
                                            "\\Device\\VeVaveru2"}));
    // The pointer that is filled in depends on the kind of unit: recorder for the first two, disk
    // for the third.
    EXPECT_NE(host.devices()[0].recorder, nullptr);
    EXPECT_NE(host.devices()[1].recorder, nullptr);
    EXPECT_NE(host.devices()[2].disk, nullptr);
    EXPECT_EQ(host.devices()[0].recorder->state().medium, targets::MediumKind::DvdPlusR);
    EXPECT_EQ(host.devices()[1].recorder->state().medium, targets::MediumKind::CdR);

    // The identity the configuration gave is what the bus reports.
    const auto units = host.bus().units();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].identity.vendor, "ACME");
    EXPECT_EQ(units[1].identity.product, "BURNER 9000");

    // Two recorder interfaces and one cache-drive interface, one per unit.
    size_t recorders = 0, caches = 0;
    // Comparing the first field of the GUID is enough here to tell the two interface classes
    // apart.
    for (const auto& info : host.system().interfaces()) {
        if (info.guid.Data1 == GUID_KILNAR_RECORDER_INTERFACE.data1)
            recorders++;
        if (info.guid.Data1 == GUID_KILNAR_CACHE_DRIVE_INTERFACE.data1)
            caches++;
    }
    EXPECT_EQ(recorders, 2u);
    EXPECT_EQ(caches, 1u);

    // A client can open each device object.
    std::unique_ptr<nt::DeviceHandle> handle;
    // The handle is closed and released before the shutdown, so that no client is still open when
    // the findings are collected.
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", handle), STATUS_SUCCESS);
    EXPECT_EQ(handle->close(), STATUS_SUCCESS);
    handle.reset();

    // Comparing with an empty vector, instead of asking for empty(), makes a failure print the
    // findings themselves.
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{}) << "a second call does nothing";
}

// The recorders' worker threads wait for their next job for as long as nobody records: days
// of idleness are no hang for the verifier to report at the shutdown.
TEST_F(HostTest, DaysWithoutAJobLeaveTheVerifierNothingToReport) {
    Host host(config(kTwoRecordersAndACache, "0.000001")); // a day is 86 ms
    // At this scale 0.4 real seconds are 400,000 simulated ones, a little over four and a half
    // days.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

TEST_F(HostTest, StoresTraceAndEventLogLiveUnderTheRoot) {
    {
        // The block ends the host's life before the files are checked, so their sizes are read
        // when nothing writes to them any more.
        Host host(config(kTwoRecordersAndACache));
        EXPECT_EQ(host.storePath(host.devices()[0].config), root_ / "discs/rec0.disc");
        // The configured "discs/sub/../rec1.disc" comes back without its detour, and no folder
        // "sub" is needed.
        EXPECT_EQ(host.storePath(host.devices()[1].config), root_ / "discs/rec1.disc");
        // An emulated disk without a store has no path under the root, and gets an empty one
        // instead of the root itself.
        EXPECT_TRUE(host.storePath(host.devices()[2].config).empty());
        EXPECT_EQ(host.traceLogPath().parent_path(), root_ / "log");
        EXPECT_EQ(host.eventLogPath().parent_path(), root_ / "log");
        EXPECT_FALSE(host.system().eventLog().records().empty()) << "the driver logs its starts";
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::exists(root_ / "discs/rec0.disc"));
    EXPECT_TRUE(fs::exists(root_ / "discs/rec1.disc"));
    EXPECT_GT(fs::file_size(root_ / "log/trace.log"), 0u);
    EXPECT_GT(fs::file_size(root_ / "log/events.log"), 0u);
    // Everything the host wrote is inside the root.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        EXPECT_EQ(entry.path().string().rfind(root_.string(), 0), 0u) << entry.path();
}

TEST_F(HostTest, TheDriverImageComesFromTheRootWhenInstalledThere) {
    // No host is booted in this test: the image is chosen from the configuration and the files on
    // disk alone.
    HostConfig bare = config("");
    EXPECT_NE(kilnar_host::ResolveDriverImage(bare), root_ / "System32/drivers/Kilnar.sys")
        << "absent there: the build's copy";
    fs::create_directories(root_ / "System32/drivers");
    // One byte of text is no driver, yet the path is chosen: the choice depends on the file being
    // there and not on what it holds.
    std::ofstream(root_ / "System32/drivers/Kilnar.sys") << "x";
    EXPECT_EQ(kilnar_host::ResolveDriverImage(bare), root_ / "System32/drivers/Kilnar.sys");
    bare.driver = "images/Other.sys";
    // A configured path is joined to the root and wins over the installed image. Nothing was
    // created at this path, so a wrong one is not replaced by a fallback here.
    EXPECT_EQ(kilnar_host::ResolveDriverImage(bare), root_ / "images/Other.sys");
    // A service other than the one this project builds has only its installed image.
    bare.driver.clear();
    bare.service = "Other";
    // Other.sys does not exist either, and still the build's copy is not used, since that would
    // run a different driver under this service's name.
    EXPECT_EQ(kilnar_host::ResolveDriverImage(bare), root_ / "System32/drivers/Other.sys");
}

TEST_F(HostTest, AServiceInstalledUnderItsOwnNameBindsEveryDevice) {
    fs::create_directories(root_ / "System32/drivers");
    // The same image under a new file name, so the name of the service is all that differs from a
    // normal boot.
    fs::copy_file(kilnar_build::kDriverImage, root_ / "System32/drivers/Burner.sys");
    HostConfig named = config(kTwoRecordersAndACache);
    // Setting the field directly has the effect of a bare word as the driver key, which parse also
    // turns into a service with an empty driver.
    named.service = "Burner";
    {
        Host host(named);
        EXPECT_EQ(host.driverImage(), root_ / "System32/drivers/Burner.sys");
        EXPECT_EQ(host.loadedDrivers(), std::vector<std::string>{"Burner"});
        for (const auto& device : host.devices())
            EXPECT_EQ(device.service, "Burner") << device.config.name;
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
    // Without its image the boot names the image and the service.
    named.service = "Absent";
    try {
        Host host(named);
        ADD_FAILURE() << "booted without the service's image";
    } catch (const kilnar_host::HostError& error) {
        EXPECT_NE(std::string(error.what()).find("System32/drivers/Absent.sys of Absent"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(HostTest, ABootThatFailsUndoesItselfAndSaysWhy) {
    HostConfig bad = config(kTwoRecordersAndACache);
    // An absolute path is used as it is. Nothing exists there, so the constructor has to throw.
    bad.driver = root_ / "missing.sys";
    try {
        Host host(bad);
        ADD_FAILURE() << "booted without a driver image";
    } catch (const kilnar_host::HostError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.sys"), std::string::npos) << error.what();
    }
    // The system it made is gone: a new host can boot in the same process.
    Host host(config(kTwoRecordersAndACache));
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

TEST_F(HostTest, VolumesOfTheConfigurationNameHostDirectories) {
    // The directory must exist before the boot, as the second half of this test shows with one
    // that does not.
    fs::create_directories(root_ / "cache1");
    Host host(config("[[volume]]\nletter = \"d\"\npath = \"" + (root_ / "cache1").string() +
                     "\"\n" + kTwoRecordersAndACache));
    const auto volumes = host.system().volumes();
    ASSERT_EQ(volumes.count('D'), 1u);
    // The host keeps the resolved path. The temporary directory may itself be reached through a
    // link, so the expected side is resolved as well.
    EXPECT_EQ(volumes.at('D'), fs::canonical(root_ / "cache1"));
    // The volume's directory becomes the drive's root: <root>/cache1/disc.iso turns into
    // D:\disc.iso. The file was never created, so the mapping works on names alone.
    EXPECT_EQ(host.system().objectNameOf(root_ / "cache1" / "disc.iso"), "\\??\\D:\\disc.iso");
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});

    try {
        // The first host has shut down but is still in scope. The error must name the directory,
        // so a boot that failed because of the earlier host would not pass.
        Host missing(config("[[volume]]\nletter = \"E\"\npath = \"" + (root_ / "nowhere").string() +
                            "\"\n"));
        ADD_FAILURE() << "booted with a volume that does not exist";
    } catch (const kilnar_host::HostError& error) {
        EXPECT_NE(std::string(error.what()).find("nowhere"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace kilnar_test
