// Recovery helpers: taking the unit attention a recorder reports after power-on or reset,
// waiting for a recorder that is busy with a long write, and flushing its cache after a pass
// that ended early.
#include "kilnar.h"

extern "C" {

static const UCHAR SCSIOP_TEST_UNIT_READY = 0x00;
static const UCHAR SCSIOP_SYNCHRONIZE_CACHE = 0x35;

// LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS: the only answer worth waiting out.
static const UCHAR ASC_LUN_NOT_READY = 0x04;
static const UCHAR ASCQ_LONG_WRITE_IN_PROGRESS = 0x08;

// A power-on, a reset and a medium change may each be pending: a few polls take them all.
static const ULONG UnitAttentionPolls = 4;

// The recorder gets 5000 pauses of 100 ms (relative, in 100 ns units) to finish its write.
static const ULONG TestUnitReadyRetryLimit = 5000;
static const LONGLONG TestUnitReadyPause = -1000000;

// Write types whose WRITE commands leave the flush to the recorder (control byte 0x80).
static BOOLEAN IsFlushFreeWriteType(ULONG writeType) {
    return writeType == 1 || writeType == 2;
}

static BOOLEAN IsLongWriteInProgress(const SCSI_RESULT& result) {
    return result.srbStatus == SRB_STATUS_ERROR && result.senseValid &&
           result.senseData[12] == ASC_LUN_NOT_READY &&
           result.senseData[13] == ASCQ_LONG_WRITE_IN_PROGRESS;
}

static BOOLEAN IsUnitAttention(const SCSI_RESULT& result) {
    return result.srbStatus == SRB_STATUS_ERROR && result.senseValid &&
           (result.senseData[2] & 0x0F) == SCSI_SENSE_UNIT_ATTENTION;
}

// Polls TEST UNIT READY past the unit attentions a recorder reports after power-on or reset;
// FALSE when it keeps reporting them.
BOOLEAN TakeUnitAttention(PDEVICE_OBJECT deviceObject) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(deviceObject);
    const UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(deviceObject);
    for (ULONG poll = 0; poll < UnitAttentionPolls; poll++) {
        SCSI_RESULT result;
        RtlZeroMemory(&result, sizeof(result));
        if (ScsiRequest(deviceObject, sizeof(cdb), cdb, 0, nullptr, TRUE,
                        TEST_UNIT_READY_TIMEOUT_SECONDS, &result) ||
            !IsUnitAttention(result))
            return TRUE;
        DbgPrint("Kilnar[%d]: TakeUnitAttention - took %02X/%02X\n", deviceNumber,
                 result.senseData[12], result.senseData[13]);
        // The attention is the driver's own business: no client's command failed.
        KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
        RtlZeroMemory(writer->statusRecord.senseData, sizeof(writer->statusRecord.senseData));
        KfReleaseSpinLock(&writer->statusLock, oldIrql);
    }
    return FALSE;
}

BOOLEAN PollTestUnitReady(PDEVICE_OBJECT deviceObject, PSCSI_RESULT LastResult) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(deviceObject);
    const UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    ULONG retries = 0;
    BOOLEAN ready = FALSE;

    try {
        for (;;) {
            // This command's own outcome decides, not whatever a pass-through left in the
            // device's result area meanwhile.
            SCSI_RESULT result;
            RtlZeroMemory(&result, sizeof(result));
            const BOOLEAN succeeded = ScsiRequest(deviceObject, sizeof(cdb), cdb, 0, nullptr, TRUE,
                                                  TEST_UNIT_READY_TIMEOUT_SECONDS, &result);
            if (LastResult != nullptr)
                *LastResult = result;
            if (succeeded) {
                DbgPrint("Kilnar[%d]: PollTestUnitReady - succeeded after %d retries\n",
                         deviceNumber, retries);
                ready = TRUE;
                break;
            }
            if (!IsLongWriteInProgress(result))
                break;
            if (++retries > TestUnitReadyRetryLimit) {
                DbgPrint("Kilnar[%d]: PollTestUnitReady - retried %d times on ASC 4,8 - "
                         "aborting..\n",
                         deviceNumber, retries);
                break;
            }
            LARGE_INTEGER pause;
            pause.QuadPart = TestUnitReadyPause;
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
    } catch (...) {
        DbgPrint("Kilnar[%d]: PollTestUnitReady - Exception! GetExceptionCode() = 0x%08X\n",
                 deviceNumber, (ULONG)GetExceptionCode());
        ready = FALSE;
    }
    return ready;
}

BOOLEAN FlushCache(PDEVICE_OBJECT deviceObject, PSCSI_RESULT Result) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(deviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(deviceObject);

    if (Result != nullptr)
        RtlZeroMemory(Result, sizeof(*Result));
    if (IsFlushFreeWriteType(writer->WriteParams.writeType))
        return TRUE;

    const UCHAR cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    BOOLEAN flushed = FALSE;
    BOOLEAN bSaved = FALSE;
    ULONG savedSrbStatus = 0;
    UCHAR savedScsiStatus = 0;
    UCHAR savedSense[SENSE_BUFFER_SIZE];
    KIRQL oldIrql;

    try {
        // A failed command before the flush is what the write thread goes on to report; keep
        // it, so that the flush's own outcome cannot replace it.
        oldIrql = KfAcquireSpinLock(&writer->statusLock);
        if (writer->statusRecord.srbStatus != SRB_STATUS_SUCCESS) {
            savedSrbStatus = writer->statusRecord.srbStatus;
            savedScsiStatus = writer->statusRecord.scsiStatus;
            RtlCopyMemory(savedSense, writer->statusRecord.senseData, SENSE_BUFFER_SIZE);
            bSaved = TRUE;
        }
        KfReleaseSpinLock(&writer->statusLock, oldIrql);

        SCSI_RESULT result;
        RtlZeroMemory(&result, sizeof(result));
        flushed = ScsiRequest(deviceObject, sizeof(cdb), cdb, 0, nullptr, FALSE,
                              SYNCHRONIZE_CACHE_TIMEOUT_SECONDS, &result);
        if (Result != nullptr)
            *Result = result;
        if (!flushed)
            DbgPrint("Kilnar[%d]: FlushCache failed. SrbStatus = 0x%08X\n", deviceNumber,
                     result.srbStatus);

        if (bSaved) {
            oldIrql = KfAcquireSpinLock(&writer->statusLock);
            writer->statusRecord.srbStatus = savedSrbStatus;
            writer->statusRecord.scsiStatus = savedScsiStatus;
            RtlCopyMemory(writer->statusRecord.senseData, savedSense, SENSE_BUFFER_SIZE);
            KfReleaseSpinLock(&writer->statusLock, oldIrql);
        }
    } catch (...) {
        DbgPrint("Kilnar[%d]: FlushCache - Exception! GetExceptionCode() = 0x%08X\n", deviceNumber,
                 (ULONG)GetExceptionCode());
        flushed = FALSE;
    }
    return flushed;
}

} // extern "C"
