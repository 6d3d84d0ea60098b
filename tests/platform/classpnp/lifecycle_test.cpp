// Registration, add-device and start through the class library, driven by plug and play.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "test_class_driver.h"

namespace classpnp_test {
namespace {

using Events = std::vector<std::string>;

// The driver's callbacks are recorded as a list of events, so their order is checked along with
// their number. A restart after a stop must add a second "start" but no second "init". The numbers
// after "stop:" are the minor codes of plug and play requests: 5 asks whether the device may stop,
// 4 stops it.
TEST_F(ClassTest, FirstStartInitializesOnceEveryStartStarts) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    EXPECT_TRUE(node_->added);
    EXPECT_TRUE(node_->started);
    EXPECT_EQ(driver_.events(), (Events{"add", "init", "start"}));
    PFUNCTIONAL_DEVICE_EXTENSION ext = fdoExtension();
    EXPECT_TRUE(ext->IsInitialized);
    ASSERT_NE(ext->AdapterDescriptor, nullptr);
    EXPECT_EQ(ext->AdapterDescriptor->MaximumTransferLength, 0x10000u);
    ASSERT_NE(ext->DeviceDescriptor, nullptr);
    // 5 is the SCSI device type of a CD or DVD unit.
    EXPECT_EQ(ext->DeviceDescriptor->DeviceType, 5);

    EXPECT_EQ(pnp_->stop(*node_, pnp::StopStep::QueryStop), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->stop(*node_, pnp::StopStep::Stop), STATUS_SUCCESS);
    EXPECT_FALSE(node_->started);
    EXPECT_EQ(pnp_->start(*node_), STATUS_SUCCESS);
    EXPECT_EQ(driver_.events(), (Events{"add", "init", "start", "stop:5", "stop:4", "start"}));
}

// Checks the state a driver may rely on after a start: the named device, the extension in front of
// the driver's own data, and the links down the stack.
TEST_F(ClassTest, DeviceObjectCarriesTheLibrarysExtension) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass0"), device);
    PFUNCTIONAL_DEVICE_EXTENSION ext = fdoExtension();
    EXPECT_EQ(ext->Version, CLASS_DEVICE_EXTENSION_VERSION);
    EXPECT_EQ(ext->DeviceObject, device);
    EXPECT_TRUE(ext->IsFdo);
    EXPECT_EQ(ext->LowerPdo, pdo_);
    // Both links name the same object because no filter sits between this device and the bus's
    // own.
    EXPECT_EQ(ext->LowerDeviceObject, pdo_);
    EXPECT_NE(ext->DriverExtension, nullptr);
    ASSERT_NE(ext->DevInfo, nullptr);
    // The driver asks for 64 bytes of its own. They lie directly behind the library's extension,
    // which is where DriverData must point.
    EXPECT_EQ(ext->DevInfo->DeviceExtensionSize, sizeof(FUNCTIONAL_DEVICE_EXTENSION) + 64);
    EXPECT_EQ(ext->DriverData, reinterpret_cast<PUCHAR>(ext) + sizeof(FUNCTIONAL_DEVICE_EXTENSION));
    // The count rests at one, not zero. A higher number here would mean that a request of the
    // start had kept its hold on the device.
    EXPECT_EQ(std::atomic_ref<LONG>(ext->RemoveLock.IoCount).load(), 1);
    EXPECT_EQ(device->DeviceType, FILE_DEVICE_UNKNOWN);
    EXPECT_TRUE(bus_->isClaimed(pdo_));
}

// A failing init callback must undo all that add-device did: the device object and its name go,
// the node counts as not added, and the claim on the unit is given back. The 2 in "remove:2" is
// the minor code of the remove request, and no "start" comes before it.
TEST_F(ClassTest, FailedInitializationFailsTheStartAndTearsTheStackDown) {
    driver_.initStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(addAndStart(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(node_->added);
    EXPECT_EQ(pnp::PnpManager::topOf(*node_), nullptr);
    EXPECT_EQ(driver_.events(), (Events{"add", "init", "remove:2"}));
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass0"), nullptr);
    EXPECT_FALSE(bus_->isClaimed(pdo_)) << "claim kept by a removed device";
}

TEST_F(ClassTest, DeviceDescriptorFailureComesBackToTheDriver) {
    // The fault lets 0 allocations with this tag through and then fails 1. That hits the device
    // descriptor, which is fetched first, and leaves the adapter descriptor alone.
    sys().addFault({CLASS_TAG_DESCRIPTOR, 0, 1});
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(driver_.descriptorStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(fdoExtension()->DeviceDescriptor, nullptr);
    EXPECT_NE(fdoExtension()->AdapterDescriptor, nullptr);
}

// Unlike the device descriptor, whose failure is left to the driver to judge, the adapter
// descriptor is required: the start ends before init is called, and the device is removed once.
TEST_F(ClassTest, AdapterDescriptorFailureFailsTheStart) {
    sys().addFault({CLASS_TAG_DESCRIPTOR, 1, 1}); // the device's succeeds, the adapter's fails
    EXPECT_EQ(addAndStart(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver_.descriptorStatus, STATUS_SUCCESS);
    EXPECT_EQ(driver_.count("init"), 0u);
    EXPECT_EQ(driver_.count("remove:2"), 1u);
    EXPECT_FALSE(node_->added);
}

// The callback itself runs but leaves no device object behind. There is nothing to tear down then,
// so no remove event follows "add".
TEST_F(ClassTest, AddDeviceThatMakesNoDeviceIsNoSuchDevice) {
    driver_.createDevices = false;
    EXPECT_EQ(addAndStart(), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(node_->added);
    EXPECT_EQ(driver_.events(), (Events{"add"}));
}

TEST_F(ClassTest, UnitClaimedElsewhereGetsNoDevice) {
    // The claim is set before the driver is loaded, so the driver's own attempt finds the unit
    // busy and creates no device.
    bus_->setClaimed(pdo_, true);
    EXPECT_EQ(addAndStart(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(driver_.claimStatus, STATUS_DEVICE_BUSY);
    EXPECT_TRUE(driver_.fdos.empty());
}

// The driver is loaded but nothing is started: the properties must be there from enumeration
// alone. A second enumeration returns only new units, hence an empty list.
TEST_F(ClassTest, EnumerationRecordsTheUnitsProperties) {
    loadDriver();
    const auto found = pnp_->enumerate(*bus_);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(pnp_->enumerate(*bus_).empty()) << "a known unit was enumerated again";
    const pnp::DeviceNode& node = *found[0];
    EXPECT_EQ(node.instancePath, "SCSI\\CdRom&Ven_KILNAR&Prod_EMULATED_RECORDE\\1&0&2&0");
    EXPECT_EQ(node.hardwareIds.back(), "GenCdRom");
    EXPECT_EQ(pnp_->findByPdo(pdo_), found[0]);

    // Reads into a buffer larger than needed and cuts it to the reported length, so the
    // comparisons below also cover the terminating zeros. EXPECT is used because ASSERT cannot
    // return from a function that yields a value.
    auto property = [&](DEVICE_REGISTRY_PROPERTY which) {
        std::vector<uint8_t> buffer(512);
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo_, which, ULONG(buffer.size()), buffer.data(), &length),
                  STATUS_SUCCESS);
        buffer.resize(length);
        return buffer;
    };
    // Copies the bytes into 16-bit units instead of casting the pointer, which would break the
    // aliasing rules.
    auto wide = [](const std::vector<uint8_t>& bytes) {
        std::u16string text(bytes.size() / 2, u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        return text;
    };
    // A list of strings: each ID ends in its own zero, and one more zero ends the list.
    std::u16string expectedIds;
    for (const auto& id : node.hardwareIds)
        expectedIds += nt::ToUtf16(id) + u'\0';
    expectedIds += u'\0';
    EXPECT_EQ(wide(property(DevicePropertyHardwareID)), expectedIds);
    EXPECT_EQ(wide(property(DevicePropertyLocationInformation)),
              nt::ToUtf16("Bus Number 0, Target Id 2, LUN 0") + u'\0');
    EXPECT_EQ(wide(property(DevicePropertyEnumeratorName)), nt::ToUtf16("SCSI") + u'\0');
    const auto address = property(DevicePropertyAddress);
    ASSERT_EQ(address.size(), sizeof(ULONG));
    ULONG value;
    std::memcpy(&value, address.data(), sizeof value);
    // Target 2 stands eight bits up, which makes 0x200.
    EXPECT_EQ(value, 2u << 8);
}

struct InitializeCase {
    const char* name;
    bool injectFault;
    ULONG size;
    bool startDevice;
    NTSTATUS expected;
};

// GoogleTest finds this function through the type's namespace and prints the case by its name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const InitializeCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassInitializeTest : public ClassTest,
                            public ::testing::WithParamInterface<InitializeCase> {};

// The settings have to be made before loadDriver, because registration happens while the driver
// loads and its status is only read afterwards. A refused registration must leave AddDevice unset,
// so that plug and play cannot hand the driver a device.
TEST_P(ClassInitializeTest, RefusesWhatItCannotRun) {
    const InitializeCase& c = GetParam();
    if (c.injectFault)
        sys().addFault({nt::kDriverExtensionTag, 0, 1});
    driver_.initializationDataSize = c.size;
    driver_.registerStartDevice = c.startDevice;
    loadDriver();
    EXPECT_EQ(driver_.initializeStatus, c.expected);
    PDRIVER_OBJECT driver = classDriver_->driverObject();
    if (NT_SUCCESS(c.expected)) {
        EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
        EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], nullptr);
        EXPECT_NE(driver->DriverStartIo, nullptr);
        // Destroying the driver runs its unload callback. The driver pointer taken above must not
        // be used after this.
        classDriver_.reset();
        EXPECT_EQ(driver_.count("unload"), 1u);
    } else {
        EXPECT_EQ(driver->DriverExtension->AddDevice, nullptr);
    }
}

// Each refusal differs from the first, accepted case in one setting only: a failed allocation, a
// structure size 8 bytes short, or no start callback. The last two give the same status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassInitializeTest,
    ::testing::Values(InitializeCase{"Registers", false, sizeof(CLASS_INIT_DATA), true,
                                     STATUS_SUCCESS},
                      InitializeCase{"NoDriverExtension", true, sizeof(CLASS_INIT_DATA), true,
                                     STATUS_INSUFFICIENT_RESOURCES},
                      InitializeCase{"WrongSize", false, sizeof(CLASS_INIT_DATA) - 8, true,
                                     STATUS_REVISION_MISMATCH},
                      InitializeCase{"NoStartCallback", false, sizeof(CLASS_INIT_DATA), false,
                                     STATUS_REVISION_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace classpnp_test
