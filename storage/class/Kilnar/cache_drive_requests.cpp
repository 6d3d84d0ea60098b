// The cache-drive requests: register a volume of a cache drive, bind a record to the device,
// and take and give back the bound record's lock. Accepted on every device of the driver.
#include "kilnar.h"

extern "C" {

static const CACHE_DRIVE_REQUEST* CdRecorderCacheDriveRequest(PIRP Irp, BOOLEAN* complete) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    *complete = stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(CACHE_DRIVE_REQUEST)
                    ? TRUE
                    : FALSE;
    return static_cast<const CACHE_DRIVE_REQUEST*>(Irp->AssociatedIrp.SystemBuffer);
}

static PCACHE_DRIVE_RECORD CdRecorderBoundCacheDrive(PWRITER_EXTENSION writer) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->downloadCacheDriveLock);
    PCACHE_DRIVE_RECORD record = writer->DownloadCacheDrive;
    KfReleaseSpinLock(&writer->downloadCacheDriveLock, oldIrql);
    return record;
}

static NTSTATUS CdRecorderFinish(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS CreateCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    NTSTATUS status;
    try {
        BOOLEAN complete;
        const CACHE_DRIVE_REQUEST* request = CdRecorderCacheDriveRequest(Irp, &complete);
        status = complete ? QuorinCacheDriveCreate(request->driveLetter, request->driveAddress)
                          : STATUS_INVALID_PARAMETER;
    } catch (...) {
        status = GetExceptionCode();
    }
    return CdRecorderFinish(Irp, status);
}

NTSTATUS InitCacheLock(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    NTSTATUS status;
    try {
        BOOLEAN complete;
        const CACHE_DRIVE_REQUEST* request = CdRecorderCacheDriveRequest(Irp, &complete);
        if (!complete) {
            DbgPrint("Kilnar[%d]: InitCacheLock - InputBufferLength too small\n", deviceNumber);
            status = STATUS_INVALID_PARAMETER;
        } else {
            // Release and look-up are one step, so that two of these requests on one device
            // each see the other's binding whole. Neither waits.
            KIRQL oldIrql = KfAcquireSpinLock(&writer->downloadCacheDriveLock);
            FinallyGuard unlock(
                [writer, oldIrql] { KfReleaseSpinLock(&writer->downloadCacheDriveLock, oldIrql); });
            QuorinCacheDriveRelease(writer->DownloadCacheDrive);
            status = QuorinCacheDriveLocate(request->driveLetter, &writer->DownloadCacheDrive);
        }
        if (complete && !NT_SUCCESS(status)) {
            DbgPrint("Kilnar[%d]: InitCacheLock - QuorinCacheDriveLocate failed, Status = 0x%08X\n",
                     deviceNumber, (ULONG)status);
        }
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: InitCacheLock - Exception, Status = 0x%08X\n", deviceNumber,
                 (ULONG)status);
    }
    return CdRecorderFinish(Irp, status);
}

// The cancel routine of a lock request that waits for its record: it only wakes the waiter,
// which ends the request itself. The event lives on the waiter's stack; it is set while the
// cancel spin lock is held, and the waiter does not return before that lock has been free.
static void LockCacheDriveCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    KeSetEvent(static_cast<PKEVENT>(Irp->Tail.Overlay.DriverContext[0]), IO_NO_INCREMENT, FALSE);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
}

// Takes the record for the request, unless the request is cancelled first (its client went
// away, or the device is being removed): then STATUS_CANCELLED, and the record is not held.
static NTSTATUS CdRecorderLockForRequest(PIRP Irp, PCACHE_DRIVE_RECORD record) {
    KEVENT cancelled;
    KeInitializeEvent(&cancelled, NotificationEvent, FALSE);
    Irp->Tail.Overlay.DriverContext[0] = &cancelled;
    (void)IoSetCancelRoutine(Irp, LockCacheDriveCancel);
    // A cancel that came before the routine was set found nothing to call.
    if (std::atomic_ref<BOOLEAN>(Irp->Cancel).load() && IoSetCancelRoutine(Irp, nullptr) != nullptr)
        KeSetEvent(&cancelled, IO_NO_INCREMENT, FALSE);

    NTSTATUS status = QuorinCacheDriveAcquireOrEnd(record, &cancelled);
    if (IoSetCancelRoutine(Irp, nullptr) == nullptr) {
        // The routine has run or is running: wait until it has let go of the event, and give
        // back a record taken in the same moment, so that a cancelled request holds nothing.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
        if (status == STATUS_SUCCESS)
            QuorinCacheDriveRelease(record);
        status = STATUS_CANCELLED;
    } else if (status != STATUS_SUCCESS) {
        status = STATUS_CANCELLED;
    }
    Irp->Tail.Overlay.DriverContext[0] = nullptr;
    return status;
}

NTSTATUS LockCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    NTSTATUS status;
    try {
        // Records live until the driver unloads: the pointer stays good while this waits.
        PCACHE_DRIVE_RECORD record = CdRecorderBoundCacheDrive(writer);
        if (record == nullptr) {
            DbgPrint("Kilnar[%d]: LockCacheDrive - %s is NULL\n", deviceNumber,
                     "DownloadCacheDrive");
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = CdRecorderLockForRequest(Irp, record);
            if (status == STATUS_CANCELLED)
                DbgPrint("Kilnar[%d]: LockCacheDrive - cancelled while waiting\n", deviceNumber);
        }
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: LockCacheDrive - Exception, Status = 0x%08X\n", deviceNumber,
                 (ULONG)status);
    }
    return CdRecorderFinish(Irp, status);
}

NTSTATUS UnlockCacheDrive(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    try {
        PCACHE_DRIVE_RECORD record = CdRecorderBoundCacheDrive(writer);
        if (record == nullptr) {
            DbgPrint("Kilnar[%d]: UnlockCacheDrive - %s is NULL\n", deviceNumber,
                     "DownloadCacheDrive");
            status = STATUS_UNSUCCESSFUL;
        } else {
            QuorinCacheDriveRelease(record);
        }
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: UnlockCacheDrive - Exception, Status = 0x%08X\n", deviceNumber,
                 (ULONG)status);
    }
    return CdRecorderFinish(Irp, status);
}

} // extern "C"
