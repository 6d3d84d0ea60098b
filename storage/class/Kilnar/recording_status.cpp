// The recording status request: a snapshot of the status record, and the client's one way to
// abort a running job. Input and output share one buffer, so the abort byte is read first.
#include "kilnar.h"

extern "C" {

// Offset of the abort byte in the input: where bAbortRequest lies in the output.
static const ULONG AbortRequestOffset = offsetof(RECORDING_STATUS, bAbortRequest);

NTSTATUS CdRecorderRecordingStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    const ULONG copyLength =
        outputLength < sizeof(RECORDING_STATUS) ? outputLength : sizeof(RECORDING_STATUS);
    NTSTATUS status = STATUS_SUCCESS;

    Irp->IoStatus.Information = 0;
    try {
        // A shorter input does not hold the abort byte. A cache drive runs no job: its record
        // is all zeros and nothing there is aborted.
        const BOOLEAN abort = !writer->bCacheDrive && inputLength > AbortRequestOffset &&
                              buffer[AbortRequestOffset] != 0;
        if (writer->bCacheDrive) {
            if (copyLength != 0)
                RtlZeroMemory(buffer, copyLength);
        } else {
            KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
            if (copyLength != 0)
                RtlCopyMemory(buffer, &writer->statusRecord, copyLength);
            if (abort)
                writer->statusRecord.bAbortRequest = TRUE;
            KfReleaseSpinLock(&writer->statusLock, oldIrql);
        }
        // A reader waiting for room wakes, sees the request and stops.
        if (abort)
            KeSetEvent(&writer->CirQueRefillEvent, IO_NO_INCREMENT, FALSE);
        Irp->IoStatus.Information = copyLength;
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: CdRecorderRecordinfStatus - Exception! GetExceptionCode() = "
                 "0x%08X\n",
                 CdRecorderDeviceNumber(DeviceObject), (ULONG)status);
        Irp->IoStatus.Information = 0;
    }

    Irp->IoStatus.Status = status;
    return status;
}

} // extern "C"
