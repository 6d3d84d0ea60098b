// Passing requests down the stack, with or without waiting for them.
#include "class_internal.h"

namespace classpnp {

namespace {

// The request finishes its way up (and out of this device) before the lock goes: once the
// last count is released, a waiting removal may delete the device, and a device must not be
// deleted with a request still inside it. So the completion is carried on from here and the
// packet is claimed back from the outer completion walk.
NTSTATUS ReleaseLockOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto device = static_cast<PDEVICE_OBJECT>(context);
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    // The lock was taken with the request as its tag; the tag is only a value once the packet
    // may be gone.
    const PIRP tag = irp;
    IoCompleteRequest(irp, IO_NO_INCREMENT); // the packet may be gone after this
    ClassReleaseRemoveLock(device, tag);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS ReleaseAndComplete(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    ClassReleaseRemoveLock(device, irp);
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ForwardReleasingLock(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = CommonOf(device)->LowerDeviceObject;
    if (!lower)
        return ReleaseAndComplete(device, irp, STATUS_INVALID_DEVICE_REQUEST);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ReleaseLockOnCompletion, device, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
}

NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS SendControlSrb(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK& srb) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = SendControlSrbOn(device, irp, srb);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS SendControlSrbOn(PDEVICE_OBJECT device, PIRP irp, SCSI_REQUEST_BLOCK& srb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.OriginalRequest = irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = IRP_MN_SCSI_CLASS;
    next->Parameters.Scsi.Srb = &srb;
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

} // namespace classpnp
