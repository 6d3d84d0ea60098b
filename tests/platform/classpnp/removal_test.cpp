// The removal steps through the class library, and the remove lock they rest on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_class_driver.h"

namespace classpnp_test {
namespace {

using Events = std::vector<std::string>;
using namespace std::chrono_literals;

LONG IoCount(PFUNCTIONAL_DEVICE_EXTENSION ext) {
    return std::atomic_ref<LONG>(ext->RemoveLock.IoCount).load();
}

TEST_F(ClassTest, RemovalWaitsForRequestsHoldingTheRemoveLock) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();
    IO_STATUS_BLOCK ioStatus{};
    std::thread client([&] {
        ClassSendDeviceIoControlSynchronous(kBlockingCode, device, nullptr, 0, 0, FALSE, &ioStatus);
    });
    ASSERT_TRUE(WaitReal(driver_.entered, 10s));
    // The device's own count, the request's, and the library's for the running dispatch.
    EXPECT_EQ(IoCount(fdoExtension()), 3);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
        removed = true;
    });
    std::this_thread::sleep_for(30ms); // bounded: the removal must still be waiting after it
    EXPECT_FALSE(removed.load());
    EXPECT_EQ(driver_.count("remove:2"), 0u);

    KeSetEvent(&driver_.proceed, IO_NO_INCREMENT, FALSE);
    client.join();
    remover.join();
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(driver_.events(),
              (Events{"add", "init", "start", "ioctl-begin", "ioctl-end", "remove:2"}));
    EXPECT_EQ(pnp::PnpManager::topOf(*node_), nullptr);
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass0"), nullptr);
}

// A request that has let go of the remove lock but is not yet completed is still inside the
// device: the removal waits for it to leave before the device goes.
TEST_F(ClassTest, RemovalWaitsForARequestCompletingAfterItsRemoveLock) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();
    IO_STATUS_BLOCK ioStatus{};
    std::thread client([&] {
        ClassSendDeviceIoControlSynchronous(kLateCompletionCode, device, nullptr, 0, 0, FALSE,
                                            &ioStatus);
    });
    ASSERT_TRUE(WaitReal(driver_.entered, 10s));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
        removed = true;
    });
    std::this_thread::sleep_for(30ms); // bounded: the removal must still be waiting after it
    EXPECT_FALSE(removed.load());

    KeSetEvent(&driver_.proceed, IO_NO_INCREMENT, FALSE);
    client.join();
    remover.join();
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass0"), nullptr);
}

using ClassDeathTest = ClassTest;

// A lock holder that never lets go: the removal's wait passes its bound (30 minutes of platform
// time) and the verifier names the device and what still holds the lock.
TEST_F(ClassDeathTest, ARemovalThatWaitsForeverForItsRemoveLockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            if (addAndStart() == STATUS_SUCCESS) {
                static int holder;
                (void)ClassAcquireRemoveLock(fdo(), &holder); // never released
                (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
            }
        },
        "VERIFIER: the removal of a device of .Driver.TestClass has waited 30 minutes for its "
        "remove lock: [0-9]+ request.s. still hold it .*tag 0x[0-9a-f]+ at "
        ".*removal_test.cpp:[0-9]+");
}

TEST_F(ClassDeathTest, ARemoveLockReleasedByATagThatDoesNotHoldItIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static int stranger;
            if (addAndStart() == STATUS_SUCCESS)
                ClassReleaseRemoveLock(fdo(), reinterpret_cast<PIRP>(&stranger));
        },
        "VERIFIER: remove lock of .Device.TestClass0 released by tag 0x[0-9a-f]+, which does "
        "not hold it .holders: tag .* at .*class_device_object.cpp:[0-9]+.");
}

// A release that goes around the library (the count dropped by hand) leaves the book with a
// holder the count no longer has: when the removal's own releases bring the count to zero, the
// verifier names the holder still noted.
TEST_F(ClassDeathTest, ARemoveLockCountOfZeroWhileAHolderRemainsIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static int holder;
            if (addAndStart() == STATUS_SUCCESS) {
                (void)ClassAcquireRemoveLock(fdo(), &holder);
                std::atomic_ref<LONG>(fdoExtension()->RemoveLock.IoCount).fetch_sub(1);
                (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
            }
        },
        "VERIFIER: remove lock of .Device.TestClass0 reached a count of zero while still held "
        "by: tag 0x[0-9a-f]+ at .*removal_test.cpp:[0-9]+");
}

// The driver's own late acquire, on a device its removal has finished with (a reference keeps
// the object), is reported with where it was made.
TEST_F(ClassDeathTest, ARemoveLockAcquiredAfterTheRemovalIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static int late;
            if (addAndStart() == STATUS_SUCCESS) {
                PDEVICE_OBJECT device = fdo();
                ObReferenceObject(device);
                (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
                (void)ClassAcquireRemoveLock(device, &late);
            }
        },
        "VERIFIER: remove lock of .Device.TestClass0 acquired after its removal, by tag "
        "0x[0-9a-f]+ at .*removal_test.cpp:[0-9]+");
}

TEST_F(ClassTest, RefusedQueryRemoveIsCancelledAndTheDeviceKeepsWorking) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    driver_.queryRemoveStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_EQ(driver_.events(), (Events{"add", "init", "start", "remove:1", "remove:3"}));
    EXPECT_TRUE(node_->added);

    IO_STATUS_BLOCK ioStatus{};
    union {
        STORAGE_PROPERTY_QUERY query;
        STORAGE_DESCRIPTOR_HEADER header;
    } buffer{};
    buffer.query.PropertyId = StorageAdapterProperty;
    ClassSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, fdo(), &buffer,
                                        sizeof(STORAGE_PROPERTY_QUERY),
                                        sizeof(STORAGE_DESCRIPTOR_HEADER), FALSE, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(buffer.header.Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR));

    driver_.queryRemoveStatus = STATUS_SUCCESS;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::Remove), STATUS_SUCCESS);
    EXPECT_FALSE(node_->added);
    EXPECT_TRUE(node_->removed);
}

TEST_F(ClassTest, SurpriseRemovalFailsRequestsAndRemoveFreesEverything) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();
    EXPECT_GT(sys().outstandingBlocks(CLASS_TAG_DESCRIPTOR), 0u);
    bus_->unplug(pdo_);
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::SurpriseRemoval), STATUS_SUCCESS);
    EXPECT_EQ(fdoExtension()->IsRemoved, REMOVE_PENDING);

    SCSI_ADDRESS address{};
    IO_STATUS_BLOCK ioStatus{};
    ClassSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, device, &address, 0, sizeof address,
                                        FALSE, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_DEVICE_DOES_NOT_EXIST);

    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::Remove), STATUS_SUCCESS);
    EXPECT_EQ(driver_.events(), (Events{"add", "init", "start", "remove:23", "remove:2"}));
    EXPECT_EQ(pnp::PnpManager::topOf(*node_), nullptr);
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass0"), nullptr);
    EXPECT_EQ(sys().outstandingBlocks(CLASS_TAG_DESCRIPTOR), 0u);
    EXPECT_FALSE(bus_->isClaimed(pdo_));
}

TEST_F(ClassTest, UnplugRunsSurpriseRemovalThenRemove) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->unplug(*node_), STATUS_SUCCESS);
    EXPECT_EQ(driver_.count("remove:23"), 1u);
    EXPECT_EQ(driver_.count("remove:2"), 1u);
    EXPECT_FALSE(node_->added);
    // The node can be bound again while its unit is still on the bus.
    EXPECT_EQ(pnp_->addAndStart(*node_, classDriver_->driverObject()), STATUS_SUCCESS);
    EXPECT_EQ(sys().findDevice("\\Device\\TestClass1"), fdo());
    EXPECT_EQ(driver_.count("init"), 2u);
}

TEST_F(ClassTest, ReleasingTheRemoveLockTooOftenIsAViolation) {
    // A system whose verifier reports instead of aborting, in place of the fixture's.
    pnp_.reset();
    bus_.reset();
    system_.reset();
    std::vector<std::string> violations;
    nt::SystemOptions options;
    options.timeScale = kilnar_test::kTestTimeScale;
    options.onViolation = [&](const std::string& message) { violations.push_back(message); };
    system_ = std::make_unique<nt::System>(options);

    FUNCTIONAL_DEVICE_EXTENSION extension{};
    extension.RemoveLock.IoCount = 1;
    DEVICE_OBJECT device{};
    device.DeviceExtension = &extension;
    ClassReleaseRemoveLock(&device, nullptr);
    EXPECT_TRUE(violations.empty());
    EXPECT_EQ(KeReadStateEvent(&extension.RemoveLock.RemoveEvent), 1) << "zero count not signalled";
    ClassReleaseRemoveLock(&device, nullptr);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("remove lock"), std::string::npos);
}

} // namespace
} // namespace classpnp_test
