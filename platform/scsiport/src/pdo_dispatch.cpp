// The port driver's dispatch table: what each major function does on a unit's PDO.
#include "pdo_dispatch.h"

#include "logical_unit.h"

namespace scsiport::detail {

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchScsi(PDEVICE_OBJECT pdo, PIRP irp) {
    SCSI_REQUEST_BLOCK* srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (!srb) {
        irp->IoStatus.Information = 0;
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    }
    return UnitOf(pdo).dispatchSrb(irp, *srb);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
    return AnswerDeviceControl(UnitOf(pdo), irp);
}

// Create, close, cleanup, power and every plug-and-play step succeed on a PDO: the PDO lives
// until the bus deletes it (destroyUnit or the bus's destruction), not when a stack is
// removed from it. The information field is left as it came.
NTSTATUS DispatchSucceed(PDEVICE_OBJECT, PIRP irp) {
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInvalid(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Information = 0;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace

NTSTATUS InitializePortDriver(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& routine : driver->MajorFunction)
        routine = DispatchInvalid;
    driver->MajorFunction[IRP_MJ_SCSI] = DispatchScsi;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchSucceed;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchSucceed;
    return STATUS_SUCCESS;
}

} // namespace scsiport::detail
