// Library services on a started device: the device-control fall-through, SRBs through the
// FDO, queue release and synchronous device control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "test_class_driver.h"

namespace classpnp_test {
namespace {

// The remove-lock count once every request has let go. A request completed on the port's
// thread releases its count just after the requester has been woken, so the count is awaited
// (bounded) rather than read at once.
LONG IoCount(PDEVICE_OBJECT device) {
    auto* ext = static_cast<PCOMMON_DEVICE_EXTENSION>(device->DeviceExtension);
    std::atomic_ref<LONG> count(ext->RemoveLock.IoCount);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return count.load();
}

TEST_F(ClassTest, DeviceControlFallThroughRoutesByDeviceType) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();

    // A storage property query reaches the port through the driver and the library.
    union {
        STORAGE_PROPERTY_QUERY query;
        UCHAR bytes[128];
    } buffer{};
    buffer.query.PropertyId = StorageDeviceProperty;
    IO_STATUS_BLOCK ioStatus{};
    ClassSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, device, &buffer,
                                        sizeof(STORAGE_PROPERTY_QUERY), sizeof buffer, FALSE,
                                        &ioStatus);
    ASSERT_EQ(ioStatus.Status, STATUS_SUCCESS);
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, buffer.bytes, sizeof descriptor);
    EXPECT_EQ(ioStatus.Information, descriptor.Size);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer.bytes + descriptor.VendorIdOffset), "KILNAR  ");
    EXPECT_EQ(IoCount(device), 1);

    SCSI_ADDRESS address{};
    ClassSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, device, &address, 0, sizeof address,
                                        FALSE, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(address.PortNumber, 1);
    EXPECT_EQ(address.TargetId, 2);

    UCHAR out[16]{};
    for (ULONG code : {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x123, METHOD_BUFFERED, FILE_ANY_ACCESS),
                       IOCTL_CDROM_READ_TOC, IOCTL_MOUNTMGR_QUERY_POINTS}) {
        ClassSendDeviceIoControlSynchronous(code, device, out, 0, sizeof out, FALSE, &ioStatus);
        EXPECT_EQ(ioStatus.Status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_EQ(ioStatus.Information, 0u);
    }
    EXPECT_EQ(IoCount(device), 1) << "a request kept its remove lock";
}

// An SRB sent to the FDO goes to the port; after its failure froze the unit's queue,
// ClassReleaseQueue lets it run again.
TEST_F(ClassTest, ReleaseQueueThawsTheUnit) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = fdo();
    target_->on(0x00, kilnar_test::Reply::checkCondition(0x02, 0x04, 0x00));

    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_EXECUTE_NONE, device, nullptr, 0, nullptr,
                                             0, TRUE, &done, &ioStatus);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = IRP_MN_SCSI_CLASS;
    next->Parameters.Scsi.Srb = &srb;
    srb.OriginalRequest = irp;
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        ASSERT_TRUE(WaitReal(done, std::chrono::seconds(10)));
    }
    EXPECT_EQ(srb.SrbStatus,
              SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_TRUE(bus_->isQueueFrozen(pdo_));
    EXPECT_EQ(IoCount(device), 1);

    ClassReleaseQueue(device);
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
}

TEST_F(ClassTest, SynchronousDeviceControlWithoutAPacket) {
    ASSERT_EQ(addAndStart(), STATUS_SUCCESS);
    sys().addFault({nt::kIrpTag, 0, 1});
    IO_STATUS_BLOCK ioStatus{};
    ioStatus.Information = 77;
    SCSI_ADDRESS address{};
    ClassSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, fdo(), &address, 0, sizeof address,
                                        FALSE, &ioStatus);
    EXPECT_EQ(ioStatus.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ioStatus.Information, 0u);
}

} // namespace
} // namespace classpnp_test
