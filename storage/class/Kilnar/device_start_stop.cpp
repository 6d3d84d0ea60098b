// Start, stop, start-I/O, open and close.
#include "kilnar.h"

extern "C" {

NTSTATUS CdRecorderStartDevice(PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(DeviceObject);
    DbgPrint("Kilnar: CdRecorderStartDevice\n");
    return STATUS_SUCCESS;
}

// A stop is never refused, not even while a job runs.
NTSTATUS CdRecorderStopDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Type);
    DbgPrint("Kilnar: CdRecorderStopDevice\n");
    return STATUS_SUCCESS;
}

void CdRecorderStartIo(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(DeviceObject);
    DbgPrint("Kilnar[%d]: CdRecorderStartIo\n", fdoExtension->DeviceNumber);
    IoMarkIrpPending(Irp);
    IofCallDriver(fdoExtension->LowerDeviceObject, Irp);
}

// bDeviceOpen is a mark, not a count: any close clears it.
NTSTATUS CdRecorderCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE) {
        DbgPrint("Kilnar[%d]: Create\n", deviceNumber);
        FlagStore(writer->bDeviceOpen, TRUE);
    } else {
        DbgPrint("Kilnar[%d]: Close\n", deviceNumber);
        FlagStore(writer->bDeviceOpen, FALSE);
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    ClassReleaseRemoveLock(DeviceObject, Irp);
    ClassCompleteRequest(DeviceObject, Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

} // extern "C"
