// The write thread: takes the packets the reader queued, writes them to the disc with WRITE(10)
// straight from the cache buffers, recovers from the recorder's transient conditions, keeps
// the job's progress and gives the job its final status.
#include "kilnar.h"

extern "C" {

static const UCHAR SCSIOP_WRITE10 = 0x2A;
static const UCHAR SCSIOP_SYNCHRONIZE_CACHE10 = 0x35;
static const UCHAR CONTROL_NO_FLUSH = 0x80; // the recorder keeps the data in its cache

static BOOLEAN IsFlushFreeWriteType(ULONG writeType) {
    return writeType == 1 || writeType == 2;
}

static BOOLEAN WriterAbortRequested(PWRITER_EXTENSION writer) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    const BOOLEAN abort = writer->statusRecord.bAbortRequest;
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    return abort;
}

static void WriterRefill(PWRITER_EXTENSION writer) {
    KeSetEvent(&writer->CirQueRefillEvent, IO_NO_INCREMENT, FALSE);
}

// The head packet, copied; count is the number queued, the head included.
static BOOLEAN WriterPeek(PWRITER_EXTENSION writer, Packet* packet, ULONG* count) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
    *count = CirQueNumPackets(&writer->CirQue);
    const BOOLEAN got = *count > 0 && CirQueGetNextPacket(&writer->CirQue, packet);
    KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
    return got;
}

// Sends one chunk, re-sending it after every recovery that finds the unit ready again, up to
// MAX_WRITE_RESENDS times. TRUE when the chunk was written. Every decision is taken on the
// outcome of the writer's own commands, never on the device's result area, which a
// pass-through may overwrite meanwhile; `last` is the outcome the chunk ended with (the
// WRITE's, or that of the last TEST UNIT READY of a recovery that failed).
static BOOLEAN WriterSendChunk(PDEVICE_OBJECT DeviceObject, const UCHAR* cdb, ULONG bytes,
                               PVOID data, ULONG lba, SCSI_RESULT& last) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    ULONG resends = 0;
    BOOLEAN written = FALSE;

    for (;;) {
        RtlZeroMemory(&last, sizeof(last));
        if (ScsiRequest(DeviceObject, 10, cdb, bytes, data, TRUE, WRITE_TIMEOUT_SECONDS, &last)) {
            written = TRUE;
            break;
        }
        if (resends >= MAX_WRITE_RESENDS)
            break;
        BOOLEAN resend = FALSE;
        const UCHAR asc = last.senseData[12];
        const UCHAR ascq = last.senseData[13];
        if (last.srbStatus == SRB_STATUS_ERROR && ((asc == 0x04 && ascq == 0x08) || asc == 0x29)) {
            DbgPrint("Kilnar[%d]: WriteThreadProc - ASC = %02X,%02X on write command - calling "
                     "PollTestUnitReady\n",
                     deviceNumber, asc, ascq);
            resend = PollTestUnitReady(DeviceObject, &last);
        }
        // After a failed recovery the outcome is that of its last TEST UNIT READY.
        if (!resend && last.srbStatus == SRB_STATUS_BUS_RESET) {
            DbgPrint("Kilnar[%d]: WriteThreadProc - SrbStatus = 0x0e (Bus Reset) on write "
                     "command - calling PollTestUnitReady\n",
                     deviceNumber);
            resend = PollTestUnitReady(DeviceObject, &last);
        }
        if (!resend)
            break;
        resends++;
    }
    if (resends > 100)
        DbgPrint("Kilnar[%d]: WriteThreadProc - Retried write request for block %d %d times\n",
                 deviceNumber, lba, resends);
    return written;
}

// Ends the job with RECSTAT_WRITE_ERROR: the failed command and the outcome it ended with go
// into the status record together, so a client sees the command that failed with its own
// sense, whatever other commands reported meanwhile.
static void WriterFail(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer, const UCHAR* cdb,
                       const SCSI_RESULT& result) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    DbgPrint("Kilnar[%d]: WriteThreadProc - ScsiRequest failed, SrbStatus = 0x%X, "
             "ScsiStatus = 0x%X, ASC = 0x%X, ASCQ = 0x%X, terminating\n",
             deviceNumber, result.srbStatus, result.scsiStatus, result.senseData[12],
             result.senseData[13]);
    DbgPrint("Kilnar[%d]: Cdb: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", deviceNumber,
             cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9]);
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    if (JobSetOutcomeLocked(writer, RECSTAT_WRITE_ERROR)) {
        RtlCopyMemory(writer->statusRecord.failedCdb, cdb, 10);
        writer->statusRecord.srbStatus = result.srbStatus;
        writer->statusRecord.scsiStatus = result.scsiStatus;
        if (result.senseValid)
            RtlCopyMemory(writer->statusRecord.senseData, result.senseData, SENSE_BUFFER_SIZE);
    }
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    WriterRefill(writer);
}

// Writes one data packet in chunks of at most 16 blocks. FALSE when a chunk failed; the job
// has then ended with status 3.
static BOOLEAN WriterWritePacket(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer, UCHAR* cdb,
                                 const Packet& packet) {
    ULONG lba = packet.startBlock;
    ULONG remaining = packet.numBlocks;
    auto data = static_cast<PUCHAR>(packet.buffer);

    do {
        const ULONG chunk = remaining <= MAX_WRITE_BLOCKS ? remaining : MAX_WRITE_BLOCKS;
        const ULONG bytes = writer->WriteParams.blockSize * chunk;
        cdb[2] = UCHAR(lba >> 24);
        cdb[3] = UCHAR(lba >> 16);
        cdb[4] = UCHAR(lba >> 8);
        cdb[5] = UCHAR(lba);
        cdb[7] = UCHAR(chunk >> 8);
        cdb[8] = UCHAR(chunk);
        // The job's final WRITE lets the recorder flush.
        if (packet.bLastPacket && chunk == remaining &&
            IsFlushFreeWriteType(writer->WriteParams.writeType))
            cdb[9] = 0;

        SCSI_RESULT result;
        const BOOLEAN written = WriterSendChunk(DeviceObject, cdb, bytes, data, lba, result);
        lba += chunk;
        remaining -= chunk;
        data += bytes;
        if (!written) {
            (void)FlushCache(DeviceObject);
            WriterFail(DeviceObject, writer, cdb, result);
            return FALSE;
        }
    } while (remaining > 0);
    return TRUE;
}

static ULONG WriterChecksum(ULONG sum, const Packet& packet, ULONG blockSize) {
    auto data = static_cast<const UCHAR*>(packet.buffer);
    const SIZE_T bytes = SIZE_T(blockSize) * packet.numBlocks;
    for (SIZE_T i = 0; i < bytes; i++)
        sum += data[i];
    return sum;
}

// Holds the writer after its 100th packet while the job asks for it, for tests of abort.
static void WriterTestHang(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer) {
    while ((std::atomic_ref<ULONG>(writer->jobFlags).load() & JOB_FLAG_TEST_HANG) != 0 &&
           !WriterAbortRequested(writer)) {
        LARGE_INTEGER pause;
        pause.QuadPart = TEST_HANG_PAUSE;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &pause);
        DbgPrint("Kilnar[%d]: WriteThreadProc - test hang in WriteThread\n",
                 CdRecorderDeviceNumber(DeviceObject));
    }
}

// Runs the job's write side until it has its final status.
static void WriterRunJob(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    ULONG checksum = 0;
    ULONG finishedPackets = 0;
    UCHAR cdb[10] = {SCSIOP_WRITE10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (IsFlushFreeWriteType(writer->WriteParams.writeType))
        cdb[9] = CONTROL_NO_FLUSH;

    for (;;) {
        {
            KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
            const BOOLEAN abort = writer->statusRecord.bAbortRequest;
            if (abort)
                (void)JobSetOutcomeLocked(writer, RECSTAT_ABORTED);
            KfReleaseSpinLock(&writer->statusLock, oldIrql);
            if (abort) {
                (void)FlushCache(DeviceObject);
                WriterRefill(writer);
                return;
            }
        }
        if (FlagLoad(writer->WriteParams.bAbort)) {
            (void)FlushCache(DeviceObject);
            DbgPrint("Kilnar[%d]: WriteThreadProc - WriteParams.bAbort set, terminating\n",
                     deviceNumber);
            (void)JobSetOutcome(writer, RECSTAT_ABORTED);
            return;
        }

        // Cleared before the look, so a packet inserted after it still ends the wait.
        KeClearEvent(&writer->CirQueDataEvent);
        Packet packet;
        ULONG count = 0;
        if (!WriterPeek(writer, &packet, &count)) {
            // An empty queue is always worth a refill, whatever the low-water mark: with a
            // mark of one buffer the count of a packet in hand never falls below it.
            WriterRefill(writer);
            LARGE_INTEGER timeout;
            timeout.QuadPart = QUEUE_DATA_WAIT;
            if (KeWaitForSingleObject(&writer->CirQueDataEvent, Executive, KernelMode, FALSE,
                                      &timeout) == STATUS_TIMEOUT) {
                (void)FlushCache(DeviceObject);
                const BOOLEAN readerAborted = FlagLoad(writer->WriteParams.bAbort);
                if (readerAborted)
                    (void)JobSetOutcome(writer, RECSTAT_ABORTED);
                else
                    (void)JobSetOutcome(writer, RECSTAT_QUEUE_EMPTY);
                if (readerAborted) {
                    DbgPrint("Kilnar[%d]: WriteThreadProc - WriteParams.bAbort set, "
                             "terminating\n",
                             deviceNumber);
                } else {
                    DbgPrint("Kilnar[%d]: WriteThreadProc - CirQue empty, terminating\n",
                             deviceNumber);
                    WriterRefill(writer);
                }
                return;
            }
            // A wake that finds no packet ends nothing: a removal or a reader that stopped
            // wakes the writer to end the job at the loop top, and the reader signals each
            // packet after inserting it, so the signal of a packet already written can come
            // while the writer waits for the next.
            if (!WriterPeek(writer, &packet, &count))
                continue;
        }
        if (count < writer->refillThreshold && KeReadStateEvent(&writer->CirQueRefillEvent) == 0)
            WriterRefill(writer);

        if (packet.action == PACKET_ACTION_SET_BLOCK_SIZE) {
            writer->WriteParams.blockSize = packet.startBlock;
        } else if (packet.action == PACKET_ACTION_WRITE) {
            if (writer->WriteParams.bChecksumOnly)
                checksum = WriterChecksum(checksum, packet, writer->WriteParams.blockSize);
            else if (!WriterWritePacket(DeviceObject, writer, cdb, packet))
                return;

            if (packet.bLastPacket) {
                // The job is complete once the recorder has its data on the disc: what still
                // sits in its cache can yet fail.
                if (!writer->WriteParams.bChecksumOnly) {
                    SCSI_RESULT flushResult;
                    if (!FlushCache(DeviceObject, &flushResult)) {
                        const UCHAR flushCdb[10] = {SCSIOP_SYNCHRONIZE_CACHE10};
                        WriterFail(DeviceObject, writer, flushCdb, flushResult);
                        return;
                    }
                }
                KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
                if (JobSetOutcomeLocked(writer, RECSTAT_COMPLETE) &&
                    writer->WriteParams.bChecksumOnly)
                    writer->statusRecord.queueCapacity = checksum;
                KfReleaseSpinLock(&writer->statusLock, oldIrql);
                return;
            }
            if (++finishedPackets == 100 &&
                (std::atomic_ref<ULONG>(writer->jobFlags).load() & JOB_FLAG_TEST_HANG) != 0)
                WriterTestHang(DeviceObject, writer);
            KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
            writer->statusRecord.blocksWritten += packet.numBlocks;
            writer->statusRecord.queueLevel = count;
            KfReleaseSpinLock(&writer->statusLock, oldIrql);
        } else {
            (void)FlushCache(DeviceObject);
            DbgPrint("Kilnar[%d]: WriteThreadProc - invalid action, terminating\n", deviceNumber);
            (void)JobSetOutcome(writer, RECSTAT_INVALID_ACTION);
            WriterRefill(writer);
            return;
        }

        KIRQL oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
        (void)CirQueRemovePacket(&writer->CirQue);
        KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
    }
}

void WriteThreadProc(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    FlagStore(writer->bWriteThreadProcRunning, TRUE);
    // Whichever way the job ends, an exception included, the write pass is over.
    FinallyGuard passOver([writer] {
        FlagStore(writer->bWriteThreadProcRunning, FALSE);
        JobSideEnded(writer);
    });
    WriterRunJob(DeviceObject, writer);
}

void WriteThread(PVOID StartContext) {
    auto DeviceObject = static_cast<PDEVICE_OBJECT>(StartContext);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);

    try {
        (void)KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
        for (;;) {
            (void)KeWaitForSingleObject(&writer->WriteStartEvent, WrQueue, KernelMode, FALSE,
                                        nullptr);
            // A job started before the shutdown still ends, with the abort the shutdown set.
            if (JobTakeWritePosted(writer))
                WriteThreadProc(DeviceObject);
            if (FlagLoad(writer->bShutdown)) {
                DbgPrint("Kilnar[%d]: WriteThread - WriteStartEvent signaled to shutdown\n",
                         CdRecorderDeviceNumber(DeviceObject));
                break;
            }
        }
    } catch (...) {
        DbgPrint("Kilnar: Exception 0x%08X in WriteThread\n", (ULONG)GetExceptionCode());
        return;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // extern "C"
