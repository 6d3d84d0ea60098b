// Library services a class driver calls: claim, descriptors, synchronous device control,
// queue release, the device-control fall-through and the power handler.
#include <algorithm>
#include <cstring>

#include "class_internal.h"

using namespace classpnp;

// Release chooses the function code: FALSE claims the device and TRUE gives the claim back. The
// rest of the block stays zeroed, and the caller gets the status from SendControlSrb unchanged.
NTSTATUS ClassClaimDevice(PDEVICE_OBJECT LowerDeviceObject, BOOLEAN Release) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = Release ? SRB_FUNCTION_RELEASE_DEVICE : SRB_FUNCTION_CLAIM_DEVICE;
    return SendControlSrb(LowerDeviceObject, srb);
}

// The outcome travels only through IoStatus, so a caller has to test IoStatus->Status. Buffer
// serves as input and output at once: it must hold the larger of the two lengths, and the answer
// may overwrite the input.
void ClassSendDeviceIoControlSynchronous(ULONG IoControlCode, PDEVICE_OBJECT TargetDeviceObject,
                                         PVOID Buffer, ULONG InputBufferLength,
                                         ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                         PIO_STATUS_BLOCK IoStatus) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, TargetDeviceObject, Buffer,
                                             InputBufferLength, Buffer, OutputBufferLength,
                                             InternalDeviceIoControl, &done, IoStatus);
    // No request was sent, so nobody else will fill in IoStatus; without these lines the caller
    // would read whatever the block held before.
    if (!irp) {
        IoStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
        IoStatus->Information = 0;
        return;
    }
    // The event lives in this stack frame and is set at completion, so returning while the request
    // is pending would leave the packet pointing at a dead frame. The wait has no timeout.
    if (IoCallDriver(TargetDeviceObject, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Asks twice, once for the size and once for the whole descriptor. On success the caller owns the
// pool block and must free it with ExFreePool; on each failure path *Descriptor stays null.
NTSTATUS ClassGetDescriptor(PDEVICE_OBJECT DeviceObject, STORAGE_PROPERTY_ID* PropertyId,
                            PSTORAGE_DESCRIPTOR_HEADER* Descriptor) {
    *Descriptor = nullptr;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = *PropertyId;
    query.QueryType = PropertyStandardQuery;

    // First the header alone, for the size of the whole descriptor. The buffer carries the
    // query in and the answer out, so it holds the larger of the two.
    union {
        STORAGE_PROPERTY_QUERY query;
        STORAGE_DESCRIPTOR_HEADER header;
    } probe{};
    probe.query = query;
    IO_STATUS_BLOCK ioStatus{};
    ClassSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, DeviceObject, &probe,
                                        sizeof(query), sizeof(STORAGE_DESCRIPTOR_HEADER), FALSE,
                                        &ioStatus);
    if (!NT_SUCCESS(ioStatus.Status))
        return ioStatus.Status;
    const ULONG size = probe.header.Size;
    if (size < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return STATUS_INVALID_DEVICE_REQUEST; // the port answered nonsense

    // The same buffer carries the query in, so it may not be smaller than the query. With a
    // 12-byte query, a size of 8 gives 12 bytes of room and a size of 40 gives 40.
    const ULONG room = std::max<ULONG>(size, sizeof(query));
    auto* buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, room, CLASS_TAG_DESCRIPTOR));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Clears stale pool contents, so bytes that neither the query nor the second answer writes
    // read as zero.
    std::memset(buffer, 0, room);
    std::memcpy(buffer, &query, sizeof(query));
    ClassSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, DeviceObject, buffer,
                                        sizeof(query), size, FALSE, &ioStatus);
    if (!NT_SUCCESS(ioStatus.Status)) {
        ExFreePool(buffer);
        return ioStatus.Status;
    }
    *Descriptor = reinterpret_cast<PSTORAGE_DESCRIPTOR_HEADER>(buffer);
    return STATUS_SUCCESS;
}

// Returns nothing: a failed release shows up only in the debug trace.
void ClassReleaseQueue(PDEVICE_OBJECT DeviceObject) {
    PCOMMON_DEVICE_EXTENSION common = CommonOf(DeviceObject);
    PDEVICE_OBJECT lower = common->LowerDeviceObject;
    if (!lower)
        return;
    NTSTATUS status;
    // The cast is valid only for an FDO's extension, so IsFdo is tested first; other devices take
    // the path with a block on the stack.
    auto* fdo = common->IsFdo ? static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(common) : nullptr;
    if (fdo && fdo->ReleaseQueueIrp) {
        // One release at a time on the reserved packet.
        KeWaitForSingleObject(&fdo->ReleaseQueueFree, Executive, KernelMode, FALSE, nullptr);
        // Packet and block may be reset only after the wait, since an earlier release could still
        // be using them.
        IoReuseIrp(fdo->ReleaseQueueIrp, STATUS_NOT_SUPPORTED);
        RtlZeroMemory(&fdo->ReleaseQueueSrb, sizeof(fdo->ReleaseQueueSrb));
        fdo->ReleaseQueueSrb.Function = SRB_FUNCTION_RELEASE_QUEUE;
        status = SendControlSrbOn(lower, fdo->ReleaseQueueIrp, fdo->ReleaseQueueSrb);
        // Set before the status is looked at, so a failed release hands the reserved packet on as
        // well.
        KeSetEvent(&fdo->ReleaseQueueFree, IO_NO_INCREMENT, FALSE);
    } else {
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = SRB_FUNCTION_RELEASE_QUEUE;
        status = SendControlSrb(lower, srb);
    }
    if (!NT_SUCCESS(status))
        DbgPrint("CLASSPNP: release queue for %p failed 0x%08X\n", static_cast<void*>(DeviceObject),
                 ULONG(status));
}

// The upper 16 bits of the code decide: 0x002D1400 gives 0x2D and goes down the stack, while a
// code of type 0x07 is completed here as invalid. Neither branch touches Irp after its helper
// call.
NTSTATUS ClassDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    const ULONG type = DEVICE_TYPE_FROM_CTL_CODE(code);
    if (type == IOCTL_SCSI_BASE || type == IOCTL_STORAGE_BASE)
        return ForwardReleasingLock(DeviceObject, Irp);
    return ReleaseAndComplete(DeviceObject, Irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Called with the request's remove lock held (by the power dispatch); the lock is released
// when the lower driver has completed the request.
NTSTATUS ClassStopUnitPowerHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return ForwardReleasingLock(DeviceObject, Irp);
}
