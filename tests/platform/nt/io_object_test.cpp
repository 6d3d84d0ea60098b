// Driver and device objects: creation, the namespace, stacks, references and driver object
// extensions.
#include <gtest/gtest.h>

#include <cstdint>

#include "io_test_driver.h"

namespace kilnar_test {
namespace {

using DeviceObjectTest = IoFixture;

// Covers one device's life: create with a name, look it up, collide with a second create of the
// same name, then delete and see both the name and the driver's link to the device gone.
TEST_F(DeviceObjectTest, CreatedDeviceIsZeroedAlignedNamedAndInitializing) {
    std::u16string name = u"\\Device\\Widget0";
    // Lengths are in bytes, without a terminator: 15 UTF-16 characters give 30.
    UNICODE_STRING unicode{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver(), 100, &unicode, FILE_DEVICE_CD_ROM, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto* bytes = static_cast<uint8_t*>(device->DeviceExtension);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_TRUE(device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(device->DriverObject, driver());
    EXPECT_EQ(driver()->DeviceObject, device);
    EXPECT_EQ(sys().findDevice("\\device\\widget0"), device) << "names ignore case";

    PDEVICE_OBJECT twin = nullptr;
    EXPECT_EQ(IoCreateDevice(driver(), 0, &unicode, FILE_DEVICE_CD_ROM, 0, FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(twin, nullptr);

    IoDeleteDevice(device);
    EXPECT_EQ(sys().findDevice("\\Device\\Widget0"), nullptr);
    EXPECT_EQ(driver()->DeviceObject, nullptr);
}

TEST_F(DeviceObjectTest, DeviceListedAsPresentUntilDeletedAndUnreferenced) {
    TestDevice behaviour;
    PDEVICE_OBJECT device = createDevice(behaviour, u"\\Device\\Held");
    // The count of 2 is the creation's own reference plus this one.
    EXPECT_EQ(ObReferenceObject(device), 2);
    // Deleting removes the name at once, but the extra reference keeps the object, so checkClean
    // reports it until the dereference below.
    IoDeleteDevice(device);
    EXPECT_EQ(sys().findDevice("\\Device\\Held"), nullptr);
    auto problems = sys().checkClean();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("\\Device\\Held deleted but still referenced"), std::string::npos);
    ObDereferenceObject(device);
    EXPECT_TRUE(sys().checkClean().empty());
}

TEST_F(DeviceObjectTest, AttachGoesOnTopOfTheCurrentTopAndDetachUndoesIt) {
    TestDevice a, b, c;
    PDEVICE_OBJECT bottom = createDevice(a);
    PDEVICE_OBJECT middle = attachDevice(b, bottom);
    // Attaching to the bottom again lands on the middle, the current top.
    PDEVICE_OBJECT top = createDevice(c);
    // The return value is the device actually attached to, which a driver must send requests down
    // to; here that is middle, not the bottom passed in.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    // Each attach sets the size to one more than the device below: bottom 1, middle 2, top 3.
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), nullptr) << "already attached";

    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(bottom);
    EXPECT_EQ(referenced, top);
    ObDereferenceObject(referenced);

    // The argument is the lower device: this takes off whatever sits directly above middle, so top
    // goes first and middle next.
    IoDetachDevice(middle);
    EXPECT_EQ(IoGetAttachedDevice(bottom), middle);
    IoDetachDevice(bottom);
    EXPECT_EQ(IoGetAttachedDevice(bottom), bottom);
    IoDeleteDevice(top);
    IoDeleteDevice(middle);
    IoDeleteDevice(bottom);
}

TEST_F(DeviceObjectTest, DriverObjectExtensionIsPerClientAndCanBeFailed) {
    // Only the addresses matter, as keys that tell the clients apart; the values are never read.
    static int clientA, clientB;
    PVOID extension = nullptr;
    ASSERT_EQ(IoAllocateDriverObjectExtension(driver(), &clientA, 24, &extension), STATUS_SUCCESS);
    EXPECT_EQ(IoGetDriverObjectExtension(driver(), &clientA), extension);
    PVOID again = nullptr;
    EXPECT_EQ(IoAllocateDriverObjectExtension(driver(), &clientA, 24, &again),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoGetDriverObjectExtension(driver(), &clientB), nullptr);

    // Skip 0 allocations with this tag, then fail 1. Client A's earlier allocation does not count,
    // so client B's request is the one that fails.
    sys().addFault({nt::kDriverExtensionTag, 0, 1});
    EXPECT_EQ(IoAllocateDriverObjectExtension(driver(), &clientB, 8, &again),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(again, nullptr);
    // The one block is client A's; neither the collision nor the failed request left another.
    EXPECT_EQ(sys().outstandingBlocks(nt::kDriverExtensionTag), 1u);
    // driver() must not be called after this; the reset in TearDown then finds the optional empty
    // and does nothing.
    driver_.reset(); // deleting the driver object frees its extensions
    EXPECT_EQ(sys().outstandingBlocks(nt::kDriverExtensionTag), 0u);
}

TEST_F(DeviceObjectTest, DeviceNamesListsNamedDevicesOnly) {
    TestDevice a, b;
    PDEVICE_OBJECT named = createDevice(a, u"\\Device\\Listed");
    // Without a name the helper passes a null name to IoCreateDevice, and the exact list
    // comparison below would show any entry made for it.
    PDEVICE_OBJECT unnamed = createDevice(b);
    EXPECT_EQ(sys().deviceNames(), std::vector<std::string>{"\\Device\\Listed"});
    IoDeleteDevice(unnamed);
    IoDeleteDevice(named);
}

} // namespace
} // namespace kilnar_test
