// The one place that sends SCSI commands to the recorder.
#include "kilnar.h"
#include "kilnar_messages.h"

extern "C" {

// How many times in all a data-out transfer that moved the wrong amount is sent.
static const ULONG ScsiOverrunAttempts = 3;

// The buffer decides before dataOut does: TEST UNIT READY is sent with dataOut TRUE but no buffer,
// and so gets IOCTL_SCSI_EXECUTE_NONE.
static ULONG ExecuteControlCode(PVOID buffer, BOOLEAN dataOut) {
    if (buffer == nullptr)
        return IOCTL_SCSI_EXECUTE_NONE;
    return dataOut ? IOCTL_SCSI_EXECUTE_OUT : IOCTL_SCSI_EXECUTE_IN;
}

// Builds the block from scratch for each attempt, because the lower driver writes its status and
// the moved length back into it. cdbLength is copied unchecked, so the caller must have held it to
// MAX_CDB_LENGTH.
static void FillSrb(PSCSI_REQUEST_BLOCK srb, UCHAR cdbLength, const UCHAR* cdb, ULONG length,
                    PVOID buffer, BOOLEAN dataOut, ULONG timeOut, PUCHAR senseBuffer) {
    RtlZeroMemory(srb, sizeof(*srb));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = cdbLength;
    srb->SenseInfoBufferLength = SENSE_BUFFER_SIZE;
    srb->SrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    if (buffer != nullptr)
        srb->SrbFlags |= dataOut ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    srb->DataTransferLength = buffer != nullptr ? length : 0;
    srb->TimeOutValue = timeOut;
    srb->DataBuffer = buffer;
    srb->SenseInfoBuffer = senseBuffer;
    RtlCopyMemory(srb->Cdb, cdb, cdbLength);
}

// Stores a command's outcome in the device's result area, which the status request reports.
// statusLock keeps the record a client copies consistent while commands overlap.
static void StoreResult(PWRITER_EXTENSION writer, const SCSI_RESULT& result) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    // A success overwrites both statuses too, so they can stand beside the sense bytes of an
    // earlier command.
    writer->statusRecord.srbStatus = result.srbStatus;
    writer->statusRecord.scsiStatus = result.scsiStatus;
    // Only a command that came back with sense bytes replaces the earlier ones.
    if (result.senseValid)
        RtlCopyMemory(writer->statusRecord.senseData, result.senseData, SENSE_BUFFER_SIZE);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// Sends one command and waits for it, so it must run at PASSIVE_LEVEL. A rejected CDB or a failed
// SRB allocation leaves Result untouched, which is why callers zero it first.
BOOLEAN ScsiRequest(PDEVICE_OBJECT deviceObject, UCHAR cdbLength, const UCHAR* cdb, ULONG length,
                    PVOID buffer, BOOLEAN dataOut, ULONG timeOut, PSCSI_RESULT Result) {
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(deviceObject);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(deviceObject);
    const ULONG deviceNumber = fdoExtension->DeviceNumber;

    if (cdbLength > MAX_CDB_LENGTH || cdb == nullptr) {
        DbgPrint("Kilnar[%d]: ScsiRequest - invalid CDB length %d\n", deviceNumber, cdbLength);
        return FALSE;
    }
    // Keeps the IRP length and the overrun comparison below at 0 when there is nothing to move.
    if (buffer == nullptr)
        length = 0;

    // Nonpaged, since lower drivers may touch the block at DISPATCH_LEVEL.
    auto srb = static_cast<PSCSI_REQUEST_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), KILNAR_SCSI_TAG));
    if (srb == nullptr) {
        DbgPrint("Kilnar[%d]: ScsiRequest - Can't allocate Srb\n", deviceNumber);
        return FALSE;
    }
    FinallyGuard freeSrb([srb] { ExFreePool(srb); });

    const ULONG ioControlCode = ExecuteControlCode(buffer, dataOut);
    SCSI_RESULT result;
    RtlZeroMemory(&result, sizeof(result));

    try {
        KEVENT event;
        IO_STATUS_BLOCK ioStatus;
        UCHAR sense[SENSE_BUFFER_SIZE];

        for (ULONG attempt = 0;; attempt++) {
            // Otherwise a resend could show the sense bytes of the attempt before it.
            RtlZeroMemory(sense, sizeof(sense));
            FillSrb(srb, cdbLength, cdb, length, buffer, dataOut, timeOut, sense);
            // A notification event stays signalled after the previous attempt, so without the
            // clear the next wait would end at once.
            if (attempt == 0)
                KeInitializeEvent(&event, NotificationEvent, FALSE);
            else
                KeClearEvent(&event);

            // Each attempt needs a new IRP, because the I/O manager frees this one when it
            // completes.
            PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode,
                                                     fdoExtension->LowerDeviceObject, nullptr, 0,
                                                     buffer, length, TRUE, &event, &ioStatus);
            if (irp == nullptr) {
                DbgPrint("Kilnar[%d]: ScsiRequest - Can't allocate Irp\n", deviceNumber);
                if (Result != nullptr)
                    *Result = result; // the attempt before, or nothing sent
                return FALSE;
            }

            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            // Turns the device control request just built into a SCSI one; the lower driver finds
            // the SRB through this stack location.
            stack->MajorFunction = IRP_MJ_SCSI;
            stack->MinorFunction = IRP_MN_SCSI_CLASS;
            stack->Parameters.Scsi.Srb = srb;
            srb->OriginalRequest = irp;

            // The event, ioStatus and sense live on this stack, so the wait has no timeout:
            // leaving early would let the completion write into a dead frame.
            if (IofCallDriver(fdoExtension->LowerDeviceObject, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr);

            // The raw byte carries flags above the status: 0xC4 is SRB_STATUS_ERROR (0x04) with
            // valid sense (0x80) and a frozen queue (0x40).
            const UCHAR returnedStatus = srb->SrbStatus;
            result.srbStatus = SRB_STATUS(returnedStatus);
            result.scsiStatus = srb->ScsiStatus;
            result.senseValid = (returnedStatus & SRB_STATUS_AUTOSENSE_VALID) != 0;
            result.transferred = buffer != nullptr ? srb->DataTransferLength : 0;
            if (result.senseValid)
                RtlCopyMemory(result.senseData, sense, SENSE_BUFFER_SIZE);

            if (result.srbStatus == SRB_STATUS_SUCCESS) {
                StoreResult(writer, result);
                if (Result != nullptr)
                    *Result = result;
                return TRUE;
            }

            // A frozen queue holds back later requests, so it is released before any resend or
            // return.
            if (returnedStatus & SRB_STATUS_QUEUE_FROZEN)
                ClassReleaseQueue(deviceObject);

            if (result.srbStatus == SRB_STATUS_DATA_OVERRUN) {
                const ULONG moved = srb->DataTransferLength;
                // DATA_OVERRUN also covers transfers that fell short. A 2048-byte read that moved
                // 512 is accepted, while a 32768-byte write that moved 30720 goes on to the
                // resend. TRUE can therefore come with SRB_STATUS_ERROR in Result.
                if (moved == length ||
                    (moved < length && ioControlCode == IOCTL_SCSI_EXECUTE_IN)) {
                    // A short read is accepted; the caller learns the SCSI status.
                    result.srbStatus =
                        result.scsiStatus != 0 ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
                    StoreResult(writer, result);
                    if (Result != nullptr)
                        *Result = result;
                    return TRUE;
                }
                DbgPrint("Kilnar[%d]: ScsiRequest - DATA_OVERRUN, Len = 0x%08X, Srb->DTLen = "
                         "0x%08X\n",
                         deviceNumber, length, moved);
                // Attempts 0 and 1 send the whole transfer again, not just the rest; attempt 2
                // falls through to the failure below.
                if (attempt + 1 < ScsiOverrunAttempts) {
                    StoreResult(writer, result);
                    continue;
                }
            }

            StoreResult(writer, result);
            if (Result != nullptr)
                *Result = result;
            // SRB_STATUS_ERROR is an ordinary answer, such as a busy recorder's to each poll, and
            // would flood the event log. Other statuses are logged with their flag bits.
            if (result.srbStatus != SRB_STATUS_ERROR) {
                ULONG dumpValue = returnedStatus;
                CdRecorderLogEvent(deviceObject, MSG_UNEXPECTED_SRB_STATUS, 1, &dumpValue);
            }
            return FALSE;
        }
    } catch (...) {
        DbgPrint("Kilnar[%d]: ScsiRequest - Exception! GetExceptionCode() = 0x%08X\n",
                 deviceNumber, (ULONG)GetExceptionCode());
        return FALSE;
    }
}

} // extern "C"
