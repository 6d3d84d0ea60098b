// A host that binds by the registry: it loads the kernel-driver services that start with the
// system, binds a device by its installation record or by the models of the INFs in the store,
// and leaves a device nothing is for without a driver. An update binds present devices to the
// service an INF beneath the root installs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "build_locations.h"
#include "kilnar_host/host.h"
#include "nt/system.h"
#include "registry/registry.h"
#include "registry/services.h"
#include "registry/system_root.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_host::Host;
using kilnar_host::HostConfig;

// The recorder's model as the shipped INF names it.
constexpr const char* kRecorderId = "SCSI\\CdRomKILNAR__EMULATED_RECORDE";

// Written to the store, this text makes the recorder's hardware ID install the service Kilnar. The
// service name goes through [Strings], so binding also depends on the tokens being replaced.
const char* const kInf = R"(; installs the test service for the emulated recorder
[Version]
Signature = "$WINDOWS NT$"
[Manufacturer]
%Maker% = Test_Models
[Test_Models]
%Desc% = Test_install, SCSI\CdRomKILNAR__EMULATED_RECORDE
[Test_install.Services]
AddService = %ServiceName%, 0x00000002, Test_Service
[Strings]
Maker = "Test"
Desc = "A recorder"
ServiceName = "Kilnar"
)";

// The defaults describe a kernel driver (type 1) that starts with the system (start 1). The tests
// vary them: start 3 is a driver loaded on demand, and type 16 with start 2 is an ordinary service
// that starts automatically.
struct Service {
    std::string name;
    uint32_t type = 1;
    uint32_t start = 1;
    std::string imagePath = "System32\\drivers\\Kilnar.sys";
};

// The fixture and the host share state through the registry file and the folders beneath the root.
// Tests put services, records and INFs there and then boot, and a later host on the same root
// finds what an earlier one recorded. The helpers open the registry anew on each call and let go
// of it when they return.
class RegistryBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-binding-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "System32/drivers");
        fs::create_directories(root_ / "System32/config");
        fs::create_directories(root_ / "inf");
        // This is the path that the default ImagePath of a service names, so a service added with
        // the defaults can be loaded.
        fs::copy_file(kilnar_build::kDriverImage, root_ / "System32/drivers/Kilnar.sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Passing an empty string leaves the key out, and the host then binds by its image. The text
    // goes before the device table, so that the key belongs to [host].
    HostConfig config(std::string_view binding = "binding = \"registry\"\n") {
        return HostConfig::parse("[host]\nroot = \"" + root_.string() + "\"\ntime_scale = 0.001\n" +
                                     std::string(binding) +
                                     "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n",
                                 "binding-test.toml");
    }
    std::unique_ptr<registry::Registry> openRegistry() {
        std::unique_ptr<registry::Registry> opened;
        // A check that does not stop the test, because the fatal form cannot be used in a function
        // that returns a value.
        EXPECT_EQ(registry::Registry::open(registry::RegistryFileOf(root_), opened),
                  registry::Error::Ok);
        return opened;
    }
    // The values are set whether or not the key was there, so a second call with the same name
    // overwrites the first. The image path is relative to the system root and uses backslashes, as
    // service keys do.
    void addService(const Service& service) {
        auto reg = openRegistry();
        registry::KeyId key = 0;
        bool created = false;
        ASSERT_EQ(reg->createKey(reg->hive(registry::Hive::LocalMachine),
                                 std::string(registry::kServicesPath) + "\\" + service.name, key,
                                 created),
                  registry::Error::Ok);
        using registry::ValueType;
        ASSERT_EQ(reg->setValue(key, "Type", uint32_t(ValueType::Dword),
                                registry::DwordData(service.type)),
                  registry::Error::Ok);
        ASSERT_EQ(reg->setValue(key, "Start", uint32_t(ValueType::Dword),
                                registry::DwordData(service.start)),
                  registry::Error::Ok);
        ASSERT_EQ(reg->setValue(key, "ImagePath", uint32_t(ValueType::ExpandString),
                                registry::StringData(service.imagePath)),
                  registry::Error::Ok);
    }
    // Stands in for an earlier installation. The instance path has to be the one the host gives
    // the device, so tests take it from the node of a first boot.
    void writeRecord(const std::string& instancePath, const std::string& service) {
        auto reg = openRegistry();
        registry::KeyId key = 0;
        bool created = false;
        ASSERT_EQ(reg->createKey(reg->hive(registry::Hive::LocalMachine),
                                 "SYSTEM\\CurrentControlSet\\Enum\\" + instancePath, key, created),
                  registry::Error::Ok);
        ASSERT_EQ(reg->setValue(key, "Service", uint32_t(registry::ValueType::String),
                                registry::StringData(service)),
                  registry::Error::Ok);
    }
    // The service a device's record names, or nullopt without a record.
    std::optional<std::string> recordedService(const std::string& instancePath) {
        auto reg = openRegistry();
        registry::KeyId key = 0;
        registry::Value value;
        // The value is queried only when the key has opened. A record without a Service value
        // counts the same as no record.
        if (reg->openKey(reg->hive(registry::Hive::LocalMachine),
                         "SYSTEM\\CurrentControlSet\\Enum\\" + instancePath,
                         key) != registry::Error::Ok ||
            reg->queryValue(key, "Service", value) != registry::Error::Ok)
            return std::nullopt;
        return registry::StringOf(value);
    }
    std::string traceText() {
        std::ifstream in(root_ / "log/trace.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

std::string ObjectName(const Host& host) {
    // An unbound device still has a view, with an empty name, so "" means present but without a
    // driver. With a count other than one the text gives the count, and the failed comparison
    // explains itself.
    const auto views = host.deviceViews();
    return views.size() == 1 ? views[0].name : "(" + std::to_string(views.size()) + " devices)";
}

// A row holds what lies beneath the root before the boot, and then what the boot has to make of
// it.
struct BootCase {
    const char* name;
    std::vector<Service> services;
    bool inf; // the store holds kInf as oem0.inf
    std::vector<std::string> loadedAtBoot;
    bool bound;         // rec0 runs under Kilnar as \Device\VeVaveru0
    const char* traced; // a trace line the boot leaves, or null
};

TEST_F(RegistryBindingTest, BootLoadsSystemStartDriversAndBindsByTheStore) {
    // Loading and binding are separate steps. In the first row the driver loads because of its
    // start type, yet the device stays unbound as nothing connects the two. In the fifth the
    // driver would have waited, but the INF's model needs it, so it is loaded and bound. The last
    // row has a matching model whose service was never set up, which is traced and does not stop
    // the boot.
    const BootCase cases[] = {
        {"a system-start driver loads; nothing binds the device",
         {{"Kilnar"}},
         false,
         {"Kilnar"},
         false,
         "HOST: service Kilnar loaded"},
        {"a demand-start driver waits", {{"Kilnar", 1, 3}}, false, {}, false, nullptr},
        {"a service that is no kernel driver is left alone",
         {{"Kilnar", 16, 2}},
         false,
         {},
         false,
         nullptr},
        {"a missing image is traced and the host runs",
         {{"Kilnar", 1, 1, "System32\\drivers\\Missing.sys"}},
         false,
         {},
         false,
         "HOST: service Kilnar: the driver image"},
        {"an INF model loads a demand-start driver and binds",
         {{"Kilnar", 1, 3}},
         true,
         {"Kilnar"},
         true,
         nullptr},
        {"an INF whose service has no key binds nothing",
         {},
         true,
         {},
         false,
         "HOST: no service key for Kilnar"},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand so that every row starts from a new root; otherwise the services and
        // records of one row would carry over to the next. The framework's own calls frame the
        // whole loop.
        TearDown();
        SetUp();
        // Services and INF have to be in place before the host is constructed, because the boot
        // reads them.
        for (const auto& service : c.services)
            addService(service);
        if (c.inf)
            std::ofstream(root_ / "inf/oem0.inf") << kInf;
        Host host(config());
        // Copied while the host still runs, since the list is compared after the shutdown.
        std::vector<std::string> loaded = host.loadedDrivers();
        const auto devices = host.devices();
        // The device is listed whether or not a driver took it. The count is fatal because the
        // checks below use the first entry.
        ASSERT_EQ(devices.size(), 1u);
        ASSERT_NE(devices[0].node, nullptr);
        EXPECT_EQ(ObjectName(host), c.bound ? "\\Device\\VeVaveru0" : "");
        EXPECT_EQ(devices[0].service, c.bound ? "Kilnar" : "");
        EXPECT_EQ(devices[0].node->started, c.bound);
        // Binding through an INF also writes the device's record. A device that was not bound must
        // not get one, or a later boot would follow it.
        EXPECT_EQ(recordedService(devices[0].node->instancePath),
                  c.bound ? std::optional<std::string>("Kilnar") : std::nullopt);
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
        EXPECT_EQ(loaded, c.loadedAtBoot);
        // The trace is read after the shutdown, and printed whole when the line is not in it.
        if (c.traced != nullptr) {
            EXPECT_NE(traceText().find(c.traced), std::string::npos) << traceText();
        }
    }
}

TEST_F(RegistryBindingTest, ARecordBindsTheDeviceToItsServiceWithoutAnyInf) {
    // Both services start on demand, so neither is loaded by its start type. If "Recorded" is the
    // one loaded driver later on, the record must have chosen it.
    addService({"Kilnar", 1, 3});
    addService({"Recorded", 1, 3}); // the same image under another service name
    std::string instance;
    {
        Host host(config());
        // The record is kept under the instance path, which this first boot reveals. The second
        // boot uses the same configuration and has to give the device the same path.
        instance = host.devices()[0].node->instancePath;
        EXPECT_EQ(ObjectName(host), "") << "no record and no INF yet";
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
    // Written between the two hosts: the first is already destroyed, and the second reads it while
    // booting.
    writeRecord(instance, "Recorded");
    Host host(config());
    EXPECT_EQ(host.loadedDrivers(), std::vector<std::string>{"Recorded"});
    EXPECT_EQ(host.devices()[0].service, "Recorded");
    EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

// A record's Owner, Group and Mode decide who opens its device, over the configuration's
// defaults (which let the host's own group in with 0660); a record naming nobody, or a mode
// that is no number, leaves the device to the administrators.
TEST_F(RegistryBindingTest, ARecordsSecurityDecidesWhoOpensTheDevice) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    addService({"Kilnar", 1, 3});
    std::string instance;
    {
        // This boot serves to learn the instance path under which the rows below write their
        // record.
        Host host(config());
        instance = host.devices()[0].node->instancePath;
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
    const uint32_t hostGroup = getegid();
    struct Who {
        uint32_t uid;
        uint32_t gid;
    };
    // The users are told apart by how they could get in: the first by its user number, the second
    // by group 40002 alone, and the third by the group the host runs under, which the defaults
    // admit.
    const Who owner{40001, 40001}, groupMember{40003, 40002}, hostGroupMember{40004, hostGroup};
    // An empty optional means that the value is not written to the record at all, which is
    // different from writing an empty or zero one.
    struct Case {
        const char* name;
        std::optional<std::string> owner, group;
        std::optional<uint32_t> mode; // as a REG_DWORD
        bool modeIsText;              // Mode written as REG_SZ instead
        std::vector<std::pair<Who, NTSTATUS>> opens;
    };
    // The rows for 0600 and 0660 differ in the group bits, and so in the answer for groupMember
    // alone. The host's own group gets in only through the defaults, so a record that sets owner
    // and group shuts it out. In the last two rows even 0666 admits neither user, because an
    // unknown owner or an unreadable mode closes the device instead of falling back to the
    // defaults.
    const Case cases[] = {
        {"no security in the record: the configuration's",
         {},
         {},
         {},
         false,
         {{owner, STATUS_ACCESS_DENIED}, {hostGroupMember, STATUS_SUCCESS}}},
        {"owner only, 0600",
         "40001",
         "40002",
         0600,
         false,
         {{owner, STATUS_SUCCESS},
          {groupMember, STATUS_ACCESS_DENIED},
          {hostGroupMember, STATUS_ACCESS_DENIED}}},
        {"owner and group, 0660",
         "40001",
         "40002",
         0660,
         false,
         {{owner, STATUS_SUCCESS},
          {groupMember, STATUS_SUCCESS},
          {hostGroupMember, STATUS_ACCESS_DENIED}}},
        {"an owner who does not exist",
         "no-such-user-kilnar",
         {},
         0666,
         false,
         {{owner, STATUS_ACCESS_DENIED}, {hostGroupMember, STATUS_ACCESS_DENIED}}},
        {"a mode that is no number",
         {},
         {},
         0666,
         true,
         {{owner, STATUS_ACCESS_DENIED}, {hostGroupMember, STATUS_ACCESS_DENIED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The registry is let go at the end of this block, before the host boots and reads the
            // record.
            auto reg = openRegistry();
            registry::KeyId key = 0;
            bool created = false;
            ASSERT_EQ(reg->createKey(reg->hive(registry::Hive::LocalMachine),
                                     "SYSTEM\\CurrentControlSet\\Enum\\" + instance, key, created),
                      registry::Error::Ok);
            using registry::ValueType;
            // The record names the service in each row, so the device is bound without an INF and
            // there is an object to open.
            ASSERT_EQ(reg->setValue(key, "Service", uint32_t(ValueType::String),
                                    registry::StringData("Kilnar")),
                      registry::Error::Ok);
            // All rows write to the same key, so values left by the row before have to go first.
            // The result is ignored, because a value that was never written cannot be deleted.
            for (const char* name : {"Owner", "Group", "Mode"})
                (void)reg->deleteValue(key, name);
            if (c.owner) {
                ASSERT_EQ(reg->setValue(key, "Owner", uint32_t(ValueType::String),
                                        registry::StringData(*c.owner)),
                          registry::Error::Ok);
            }
            if (c.group) {
                ASSERT_EQ(reg->setValue(key, "Group", uint32_t(ValueType::String),
                                        registry::StringData(*c.group)),
                          registry::Error::Ok);
            }
            if (c.mode) {
                // For text the number in the row is not used; it just says that Mode is to be
                // written. The text "0666" would be a generous mode if it were read as one, so a
                // refusal shows that the value's type counts.
                ASSERT_EQ(c.modeIsText ? reg->setValue(key, "Mode", uint32_t(ValueType::String),
                                                       registry::StringData("0666"))
                                       : reg->setValue(key, "Mode", uint32_t(ValueType::Dword),
                                                       registry::DwordData(*c.mode)),
                          registry::Error::Ok);
            }
        }
        Host host(config());
        ASSERT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
        for (const auto& [who, expected] : c.opens) {
            // The open below is made as this user for as long as the scope lives. The handle is
            // declared after the scope and so is destroyed first, while the token is still in
            // force.
            auto token = std::make_shared<nt::AccessToken>();
            token->uid = who.uid;
            token->gid = who.gid;
            token->groups = {who.gid};
            nt::TokenScope scope(token);
            std::unique_ptr<nt::DeviceHandle> handle;
            EXPECT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle), expected)
                << "uid " << who.uid << " gid " << who.gid;
        }
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
}

TEST_F(RegistryBindingTest, ABindingMadeFromTheStoreHoldsAfterTheInfIsGone) {
    addService({"Kilnar", 1, 3});
    std::ofstream(root_ / "inf/oem0.inf") << kInf;
    {
        Host host(config());
        // The service starts on demand and there is no record yet, so this binding can come from
        // the INF alone.
        EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
        EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    }
    // Without the INF, the record written by the first boot is all that ties the device to the
    // service.
    fs::remove(root_ / "inf/oem0.inf");
    Host host(config());
    EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

TEST_F(RegistryBindingTest, UpdateBindsPresentDevicesToTheInfsService) {
    addService({"Kilnar", 1, 3});
    // Lies beside the root, so TearDown does not delete it and the test removes it at the end. Its
    // name contains the root's unique name, which keeps tests that run at the same time apart.
    fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside.inf");
    std::ofstream(outside) << kInf;
    // The link's own path is inside the store, so checking the name would let it pass. The refusal
    // below needs the target to be resolved.
    fs::create_symlink(outside, root_ / "inf/link.inf");
    // This INF serves two refusals: it has no model for the recorder, and the model it does have
    // fits no device that is present.
    std::ofstream(root_ / "inf/other.inf") << "[Manufacturer]\nX = Models\n[Models]\n"
                                              "D = Install, SCSI\\DiskSOMEONE_ELSE\n"
                                              "[Install.Services]\nAddService = Other, 2, S\n";
    Host host(config());
    ASSERT_EQ(ObjectName(host), "") << "nothing in the store is for the recorder yet";
    // Written after the boot, so the boot could not bind by it. The device must stay unbound until
    // an update asks for this file.
    std::ofstream(root_ / "inf/oem0.inf") << kInf;

    struct Refusal {
        const char* name;
        std::string id, inf;
        NTSTATUS status;
    };
    // The first three rows name the same valid INF text by an absolute path, by climbing out with
    // ".." and through the link. They are refused for where the file lies and not for what is in
    // it. The last two use the same INF and differ in the ID, which decides between a wrong
    // parameter and a device that is not there.
    const Refusal refusals[] = {
        {"an INF outside the root", kRecorderId, outside.string(), STATUS_ACCESS_DENIED},
        {"a way out of the store", kRecorderId, "../../" + outside.filename().string(),
         STATUS_ACCESS_DENIED},
        {"a link out of the store", kRecorderId, "link.inf", STATUS_ACCESS_DENIED},
        {"a missing INF", kRecorderId, "none.inf", STATUS_OBJECT_NAME_NOT_FOUND},
        {"an INF without that model", kRecorderId, "other.inf", STATUS_INVALID_PARAMETER},
        {"no present device", "SCSI\\DiskSOMEONE_ELSE", "other.inf", STATUS_NO_SUCH_DEVICE},
    };
    for (const Refusal& r : refusals) {
        const auto result = host.updateDriver(r.id, r.inf);
        EXPECT_EQ(result.status, r.status) << r.name << ": " << result.message;
        EXPECT_EQ(result.count, 0u) << r.name;
    }
    EXPECT_EQ(ObjectName(host), "") << "a refused update binds nothing";

    // Hardware IDs compare without regard to case.
    const auto result =
        host.updateDriver("scsi\\cdromkilnar__emulated_recorde", (root_ / "inf/oem0.inf").string());
    // This call gives the INF as an absolute path, which is accepted when it lies in the store;
    // the repeat below gives the bare file name.
    EXPECT_EQ(result.status, STATUS_SUCCESS) << result.message;
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
    // An update records the binding as a boot does, so it also holds for the next host.
    EXPECT_EQ(recordedService(host.devices()[0].node->instancePath), "Kilnar");
    // Again: the device already runs under that driver and stays as it is.
    const auto again = host.updateDriver(kRecorderId, "oem0.inf");
    EXPECT_EQ(again.status, STATUS_SUCCESS) << again.message;
    // The count takes in devices that already run under the driver, so it is 1 again and not 0.
    EXPECT_EQ(again.count, 1u);
    EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0");
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
    fs::remove(outside);
}

TEST_F(RegistryBindingTest, AHostOnItsConfiguredImageRefusesUpdates) {
    // The INF is valid and fits the recorder, so the refusal below has to come from the way this
    // host binds.
    std::ofstream(root_ / "inf/oem0.inf") << kInf;
    Host host(config(""));
    EXPECT_EQ(ObjectName(host), "\\Device\\VeVaveru0") << "the image binds every device";
    EXPECT_EQ(host.updateDriver(kRecorderId, "oem0.inf").status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

TEST_F(RegistryBindingTest, APlugLaterIsBoundByTheStore) {
    // The driver starts on demand, so the boot below leaves it unloaded and loading it falls to
    // the plug.
    addService({"Kilnar", 1, 3});
    Host host(config());
    // The INF arrives after the boot, so rec0 was left without a driver. It stays that way, which
    // is why rec1 gets the first device number, 0.
    std::ofstream(root_ / "inf/oem0.inf") << kInf;
    // A plug takes the same [[device]] table as the configuration file, and its message names the
    // device object that came of it.
    const auto plugged = host.plug("[[device]]\nname = \"rec1\"\nkind = \"emulated-recorder\"\n");
    EXPECT_EQ(plugged.status, STATUS_SUCCESS) << plugged.message;
    EXPECT_NE(plugged.message.find("\\Device\\VeVaveru0"), std::string::npos) << plugged.message;
    EXPECT_EQ(host.loadedDrivers(), std::vector<std::string>{"Kilnar"});
    EXPECT_EQ(host.shutdown(), std::vector<std::string>{});
}

} // namespace
} // namespace kilnar_test
