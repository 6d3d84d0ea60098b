// Plug-and-play requests on a class device: start, the stop steps and the removal steps, each
// through the driver's callbacks.
#include <atomic>
#include <string>

#include "class_internal.h"
#include "nt/remove_lock_holders.h"
#include "nt/request_drain.h"
#include "nt/system.h"

namespace classpnp {

namespace {

NTSTATUS Finish(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    ClassReleaseRemoveLock(device, irp);
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RemovalCallback(PDEVICE_OBJECT device, UCHAR type) {
    PCLASS_DEV_INFO info = CommonOf(device)->DevInfo;
    return info && info->ClassRemoveDevice ? info->ClassRemoveDevice(device, type) : STATUS_SUCCESS;
}

// Longer than any request may hold the remove lock: its longest command time-out and then some.
constexpr LONGLONG kRemoveLockBound = 30LL * 60 * 10'000'000; // 30 minutes, in 100 ns

// The final removal waits for every request that holds the remove lock. One that never lets go
// is reported, naming the device and the count still held, instead of hanging without a word;
// the wait then goes on.
void WaitForRemoveLock(PDEVICE_OBJECT device, PFUNCTIONAL_DEVICE_EXTENSION fdo) {
    LARGE_INTEGER bound;
    bound.QuadPart = -kRemoveLockBound;
    bool reported = false;
    while (KeWaitForSingleObject(&fdo->RemoveLock.RemoveEvent, Executive, KernelMode, FALSE,
                                 &bound) == STATUS_TIMEOUT) {
        if (reported)
            continue;
        reported = true;
        const LONG held = std::atomic_ref<LONG>(fdo->RemoveLock.IoCount).load();
        const std::string driver =
            device->DriverObject != nullptr ? nt::ToUtf8(device->DriverObject->DriverName) : "?";
        nt::System::current().reportViolation(
            "the removal of a device of " + driver +
            " has waited 30 minutes for its remove lock: " + std::to_string(held) +
            " request(s) still hold it (" + nt::RemoveLockHolders(device) + ")");
    }
}

// The PDO starts first; the first start then sets the device up, every start starts it.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp) {
    PFUNCTIONAL_DEVICE_EXTENSION fdo = FdoOf(device);
    NTSTATUS status = ForwardAndWait(fdo->LowerDeviceObject, irp);
    if (!NT_SUCCESS(status))
        return Finish(device, irp, status);
    if (!fdo->IsInitialized) {
        if (!fdo->AdapterDescriptor) {
            STORAGE_PROPERTY_ID property = StorageAdapterProperty;
            PSTORAGE_DESCRIPTOR_HEADER descriptor = nullptr;
            status = ClassGetDescriptor(fdo->LowerDeviceObject, &property, &descriptor);
            if (!NT_SUCCESS(status))
                return Finish(device, irp, status);
            fdo->AdapterDescriptor = reinterpret_cast<PSTORAGE_ADAPTER_DESCRIPTOR>(descriptor);
        }
        if (!fdo->ReleaseQueueIrp) {
            fdo->ReleaseQueueIrp = IoAllocateIrp(fdo->LowerDeviceObject->StackSize, FALSE);
            if (!fdo->ReleaseQueueIrp)
                return Finish(device, irp, STATUS_INSUFFICIENT_RESOURCES);
            KeInitializeEvent(&fdo->ReleaseQueueFree, SynchronizationEvent, TRUE);
        }
        if (fdo->DevInfo->ClassInitDevice) {
            status = fdo->DevInfo->ClassInitDevice(device);
            if (!NT_SUCCESS(status))
                return Finish(device, irp, status);
        }
        fdo->IsInitialized = TRUE;
    }
    status = fdo->DevInfo->ClassStartDevice(device);
    if (NT_SUCCESS(status)) {
        fdo->PreviousState = fdo->CurrentState;
        fdo->CurrentState = IRP_MN_START_DEVICE;
    }
    return Finish(device, irp, status);
}

NTSTATUS StopStep(PDEVICE_OBJECT device, PIRP irp, UCHAR minor) {
    PFUNCTIONAL_DEVICE_EXTENSION fdo = FdoOf(device);
    if (fdo->DevInfo->ClassStopDevice) {
        const NTSTATUS status = fdo->DevInfo->ClassStopDevice(device, minor);
        if (!NT_SUCCESS(status) && minor == IRP_MN_QUERY_STOP_DEVICE)
            return Finish(device, irp, status);
    }
    const NTSTATUS status = ForwardAndWait(fdo->LowerDeviceObject, irp);
    if (minor == IRP_MN_STOP_DEVICE && NT_SUCCESS(status)) {
        fdo->PreviousState = fdo->CurrentState;
        fdo->CurrentState = IRP_MN_STOP_DEVICE;
    }
    return Finish(device, irp, status);
}

// The final removal. The request's own lock count and the device's count are dropped, the
// requests still inside the device are cancelled (a request that waits cancellably in the
// driver ends), then the removal waits until every request that still holds the lock has let
// go.
NTSTATUS RemoveDevice(PDEVICE_OBJECT device, PIRP irp) {
    PFUNCTIONAL_DEVICE_EXTENSION fdo = FdoOf(device);
    StoreIsRemoved(fdo, REMOVE_PENDING);
    std::atomic_ref<BOOLEAN>(fdo->RemoveLock.Removed).store(TRUE);
    ClassReleaseRemoveLock(device, irp);
    ClassReleaseRemoveLock(device, nullptr);
    (void)nt::CancelRequestsInside(device, irp);
    WaitForRemoveLock(device, fdo);

    (void)RemovalCallback(device, IRP_MN_REMOVE_DEVICE); // cannot refuse the final removal
    const NTSTATUS status = ForwardAndWait(fdo->LowerDeviceObject, irp);
    IoDetachDevice(fdo->LowerDeviceObject);
    if (fdo->DeviceClaimed && fdo->LowerPdo) {
        (void)ClassClaimDevice(fdo->LowerPdo, TRUE);
        fdo->DeviceClaimed = FALSE;
    }
    if (fdo->ReleaseQueueIrp)
        IoFreeIrp(fdo->ReleaseQueueIrp);
    fdo->ReleaseQueueIrp = nullptr;
    if (fdo->DeviceDescriptor)
        ExFreePool(fdo->DeviceDescriptor);
    if (fdo->AdapterDescriptor)
        ExFreePool(fdo->AdapterDescriptor);
    fdo->DeviceDescriptor = nullptr;
    fdo->AdapterDescriptor = nullptr;
    fdo->LowerDeviceObject = nullptr;
    StoreIsRemoved(fdo, REMOVE_COMPLETE);

    // Completed before the device goes: a device must not be deleted with a request inside.
    // Requests that let go of the remove lock may still be completing, and late ones fail on
    // their way through; they leave first (one still inside after the bound is the driver's
    // fault, which the deletion reports).
    irp->IoStatus.Status = status;
    ClassCompleteRequest(device, irp, IO_NO_INCREMENT);
    nt::DeleteDeviceOnceLeft(device, std::chrono::seconds(10));
    return status;
}

} // namespace

NTSTATUS ClassDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const UCHAR removed = UCHAR(CLASS_DISPATCH_ACQUIRE(device, irp));
    if (removed == REMOVE_COMPLETE || !CommonOf(device)->IsFdo)
        return Finish(device, irp, STATUS_DEVICE_DOES_NOT_EXIST);
    PFUNCTIONAL_DEVICE_EXTENSION fdo = FdoOf(device);

    switch (minor) {
    case IRP_MN_START_DEVICE:
        return StartDevice(device, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return StopStep(device, irp, minor);
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        const NTSTATUS status = RemovalCallback(device, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status))
            return Finish(device, irp, status);
        return Finish(device, irp, ForwardAndWait(fdo->LowerDeviceObject, irp));
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        (void)RemovalCallback(device, IRP_MN_CANCEL_REMOVE_DEVICE);
        return Finish(device, irp, ForwardAndWait(fdo->LowerDeviceObject, irp));
    case IRP_MN_SURPRISE_REMOVAL:
        StoreIsRemoved(fdo, REMOVE_PENDING);
        (void)RemovalCallback(device, IRP_MN_SURPRISE_REMOVAL);
        return Finish(device, irp, ForwardAndWait(fdo->LowerDeviceObject, irp));
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(device, irp);
    default:
        return Finish(device, irp, ForwardAndWait(fdo->LowerDeviceObject, irp));
    }
}

} // namespace classpnp
