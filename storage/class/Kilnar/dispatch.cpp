// Device-control dispatch: private requests to their handlers, the find-new-devices family
// answered here, CD-ROM requests refused, everything else to the class library.
#include "kilnar.h"

extern "C" {

using PCDRECORDER_HANDLER = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);

struct PRIVATE_REQUEST {
    ULONG IoControlCode;
    PCDRECORDER_HANDLER Handler;
};

// The private requests the driver serves. A code not listed here reaches the class library
// like any other code the driver does not define.
static const PRIVATE_REQUEST PrivateRequests[] = {
    {IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, CdRecorderExecScsiOperation},
    {IOCTL_CDRECORDER_QUERY_PARAMETERS, CdRecorderQueryParameters},
    {IOCTL_CDRECORDER_RECORD_DISC, CdRecorderRecordDisc},
    {IOCTL_CDRECORDER_RECORDING_STATUS, CdRecorderRecordingStatus},
    {IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, CreateCacheDrive},
    {IOCTL_CDRECORDER_INIT_CACHE_LOCK, InitCacheLock},
    {IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, LockCacheDrive},
    {IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, UnlockCacheDrive},
    {IOCTL_CDRECORDER_RECORD_DISC_EX, CdRecorderRecordDiscEx},
    {IOCTL_CDRECORDER_ALLOCATE_CACHE, CdRecorderAllocateCache},
    {IOCTL_CDRECORDER_DEALLOCATE_CACHE, CdRecorderDeallocateCache},
    {IOCTL_CDRECORDER_RECORD_DISC_EX2, CdRecorderRecordDiscEx2},
    {IOCTL_CDRECORDER_QUERY_PROPERTIES, CdRecorderQueryProperties},
    {0, nullptr}, // end of table
};

static PCDRECORDER_HANDLER CdRecorderFindHandler(ULONG ioControlCode) {
    for (const PRIVATE_REQUEST* entry = PrivateRequests; entry->Handler != nullptr; entry++) {
        if (entry->IoControlCode == ioControlCode)
            return entry->Handler;
    }
    return nullptr;
}

static BOOLEAN IsFindNewDevices(ULONG ioControlCode) {
    return ioControlCode == IOCTL_CDROM_FIND_NEW_DEVICES ||
           ioControlCode == IOCTL_DISK_FIND_NEW_DEVICES ||
           ioControlCode == IOCTL_STORAGE_FIND_NEW_DEVICES;
}

static NTSTATUS CdRecorderFinishRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    ClassReleaseRemoveLock(DeviceObject, Irp);
    ClassCompleteRequest(DeviceObject, Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CdRecorderDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const ULONG ioControlCode =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;

    if (PCDRECORDER_HANDLER handler = CdRecorderFindHandler(ioControlCode)) {
        // The handler leaves status and information in the request; they go back unchanged.
        const NTSTATUS status = handler(DeviceObject, Irp);
        ClassReleaseRemoveLock(DeviceObject, Irp);
        ClassCompleteRequest(DeviceObject, Irp, IO_NO_INCREMENT);
        return status;
    }

    if (IsFindNewDevices(ioControlCode))
        return CdRecorderFinishRequest(DeviceObject, Irp, STATUS_SUCCESS);

    if (DEVICE_TYPE_FROM_CTL_CODE(ioControlCode) == FILE_DEVICE_CD_ROM)
        return CdRecorderFinishRequest(DeviceObject, Irp, STATUS_NOT_IMPLEMENTED);

    return ClassDeviceControl(DeviceObject, Irp);
}

} // extern "C"
