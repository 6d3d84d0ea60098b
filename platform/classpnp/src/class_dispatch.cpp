// The dispatch routines the library installs for a class driver. Every request takes the
// device's remove lock first; a device whose removal has begun fails it with
// STATUS_DEVICE_DOES_NOT_EXIST. Close and cleanup are the exception: a client must still be
// able to close a handle to a device that went away, so they reach the driver until the
// removal has completed, and succeed without it after that.
#include "class_dispatch.h"

#include "class_internal.h"

namespace classpnp {

namespace {

// Takes the remove lock; false (the request already failed and completed) when the device
// is being removed.
bool EnterRequest(PDEVICE_OBJECT device, PIRP irp, NTSTATUS& failure) {
    if (CLASS_DISPATCH_ACQUIRE(device, irp) == NO_REMOVE)
        return true;
    failure = ReleaseAndComplete(device, irp, STATUS_DEVICE_DOES_NOT_EXIST);
    return false;
}

// One more count of the remove lock for as long as the dispatch routine runs. A driver
// releases a request's lock and then completes it; without this count a waiting removal could
// delete the device between the two, with the request still inside.
class [[nodiscard]] DispatchHold {
public:
    explicit DispatchHold(PDEVICE_OBJECT device) : device_(device) {
        (void)CLASS_DISPATCH_ACQUIRE(device_, nullptr);
    }
    ~DispatchHold() { ClassReleaseRemoveLock(device_, nullptr); }
    DispatchHold(const DispatchHold&) = delete;
    DispatchHold& operator=(const DispatchHold&) = delete;

private:
    PDEVICE_OBJECT device_;
};

} // namespace

NTSTATUS ClassDispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const UCHAR removed = UCHAR(CLASS_DISPATCH_ACQUIRE(device, irp));
    if (removed != NO_REMOVE) {
        if (major == IRP_MJ_CREATE)
            return ReleaseAndComplete(device, irp, STATUS_DEVICE_DOES_NOT_EXIST);
        if (removed == REMOVE_COMPLETE)
            return ReleaseAndComplete(device, irp, STATUS_SUCCESS);
    }
    DispatchHold hold(device);
    if (common->DevInfo && common->DevInfo->ClassCreateClose)
        return common->DevInfo->ClassCreateClose(device, irp); // releases and completes
    irp->IoStatus.Status = STATUS_SUCCESS;
    ClassReleaseRemoveLock(device, irp);
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Reads and writes go through the driver's verification, then to its start-I/O routine. The
// start-I/O path holds no remove lock: the driver's routine passes the request on without a
// completion routine of the library's, so nothing could release it.
NTSTATUS ClassDispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    DispatchHold hold(device);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    if (common->DevInfo && common->DevInfo->ClassReadWriteVerification) {
        NTSTATUS status = common->DevInfo->ClassReadWriteVerification(device, irp);
        if (!NT_SUCCESS(status))
            return ReleaseAndComplete(device, irp, status);
    }
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0)
        return ReleaseAndComplete(device, irp, STATUS_SUCCESS);
    if (!device->DriverObject->DriverStartIo)
        return ForwardReleasingLock(device, irp);
    ClassReleaseRemoveLock(device, irp);
    IoMarkIrpPending(irp);
    IoStartPacket(device, irp, nullptr, nullptr);
    return STATUS_PENDING;
}

NTSTATUS ClassDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    DispatchHold hold(device);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    if (common->DevInfo && common->DevInfo->ClassDeviceControl)
        return common->DevInfo->ClassDeviceControl(device, irp); // releases and completes
    return ClassDeviceControl(device, irp);
}

// Internal requests (SRBs of the class driver's own clients) go to the port unchanged.
NTSTATUS ClassDispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    return ForwardReleasingLock(device, irp);
}

NTSTATUS ClassDispatchShutdownFlush(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    DispatchHold hold(device);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    if (common->DevInfo && common->DevInfo->ClassShutdownFlush)
        return common->DevInfo->ClassShutdownFlush(device, irp); // releases and completes
    return ForwardReleasingLock(device, irp);
}

NTSTATUS ClassDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    DispatchHold hold(device);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    if (common->DevInfo && common->DevInfo->ClassPowerDevice)
        return common->DevInfo->ClassPowerDevice(device, irp); // releases the lock
    return ClassStopUnitPowerHandler(device, irp);
}

NTSTATUS ClassDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS failure;
    if (!EnterRequest(device, irp, failure))
        return failure;
    return ForwardReleasingLock(device, irp);
}

} // namespace classpnp
