// The read thread: opens a job's source as the client that asked for it, queues the pre-gap
// and reads the tracks into the cache buffers, one packet per buffer, ahead of the writer.
#include "kilnar.h"

extern "C" {

// What the reader holds during one job, so that every way out gives it back.
struct ReadJobHold {
    BOOLEAN inJob;
    BOOLEAN impersonating;
    BOOLEAN cacheDriveHeld;
    BOOLEAN writerStarted;
};

// Lets the writer begin: once per job, after the first fill pass (or earlier, when the queue
// is full before the first track's data could be queued).
static void ReaderStartWriter(PWRITER_EXTENSION writer, ReadJobHold& hold) {
    if (hold.writerStarted)
        return;
    hold.writerStarted = TRUE;
    JobSideStarted(writer);
    KeSetEvent(&writer->WriteStartEvent, IO_NO_INCREMENT, FALSE);
}

// Tells the writer that no more packets come. A writer waiting on an empty queue is woken to
// see it, instead of waiting out its whole data wait.
static void ReaderStopWriter(PWRITER_EXTENSION writer) {
    FlagStore(writer->WriteParams.bAbort, TRUE);
    KeSetEvent(&writer->CirQueDataEvent, IO_NO_INCREMENT, FALSE);
}

static void ReaderSetActive(PWRITER_EXTENSION writer, BOOLEAN active) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    writer->statusRecord.bReaderActive = active;
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// Waits for the job's cache drive. The wait ends without it when the job is aborted or the
// device shuts down (both set CirQueRefillEvent); the job then ends as aborted and the writer
// is told. FALSE when the drive is not held.
static BOOLEAN ReaderAcquireCacheDrive(PWRITER_EXTENSION writer, ReadJobHold& hold) {
    if (writer->jobCacheDrive == nullptr)
        return TRUE;
    for (;;) {
        if (QuorinCacheDriveAcquireOrEnd(writer->jobCacheDrive, &writer->CirQueRefillEvent) ==
            STATUS_SUCCESS) {
            hold.cacheDriveHeld = TRUE;
            return TRUE;
        }
        KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
        const BOOLEAN stop = FlagLoad(writer->bShutdown) || writer->statusRecord.bAbortRequest ||
                             writer->statusRecord.recordingStatus != RECSTAT_IN_PROCESS;
        if (stop)
            (void)JobSetOutcomeLocked(writer, RECSTAT_ABORTED);
        KfReleaseSpinLock(&writer->statusLock, oldIrql);
        if (stop) {
            DbgPrint("Kilnar: ReadThread - wait for the cache drive ended by abort or "
                     "shutdown\n");
            ReaderStopWriter(writer);
            return FALSE;
        }
    }
}

static void ReaderReleaseCacheDrive(PWRITER_EXTENSION writer, ReadJobHold& hold) {
    if (!hold.cacheDriveHeld)
        return;
    hold.cacheDriveHeld = FALSE;
    QuorinCacheDriveRelease(writer->jobCacheDrive);
}

static UCHAR Bcd(ULONG value) {
    return UCHAR((value / 10) * 16 + value % 10);
}

void StampTDI(PUCHAR buffer, ULONG numBlocks, ULONG blockSize, UCHAR trackNumber,
              UCHAR pregapLength) {
    // The header follows the sync and header bytes of the block formats that carry them.
    const ULONG h = (blockSize == 2056 || blockSize == 2336) ? 8 : blockSize == 2352 ? 24 : 0;
    const UCHAR track = Bcd(trackNumber % 100);
    for (ULONG i = 0; i < numBlocks; i++) {
        PUCHAR block = buffer + SIZE_T(i) * blockSize + h;
        block[0] = 'T';
        block[1] = 'D';
        block[2] = 'I';
        block[3] = Bcd(pregapLength / 100);
        block[4] = Bcd(pregapLength % 100);
        block[5] = 0x01;
        block[6] = track;
        block[7] = track;
        block[8] = track;
        if (blockSize != 2352)
            block[9] = UCHAR((block[9] & 0x0F) | 0x80);
        block[10] = 0xFF;
        block[11] = 0xFF;
        block[12] = 0xFF;
    }
}

static void TraceInsertFailed(ULONG deviceNumber, const char* routine, const struct CirQue& queue) {
    DbgPrint("Kilnar[%d]: %s - CirQueInsertPacket failed, Head = %d, Tail = %d, #Elements = %d, "
             "!Empty = %d\n",
             deviceNumber, routine, queue.head, queue.tail, queue.numElements, queue.bNotEmpty);
}

// Empties the queue and queues the pre-gap, all under cirQueLock. FALSE when an insert failed.
static BOOLEAN ReaderQueuePregap(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer) {
    const struct ReadParams& read = writer->ReadParams;
    struct CirQue& queue = writer->CirQue;
    BOOLEAN inserted = TRUE;

    KIRQL oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
    CirQueReset(&queue);
    if (read.pregapBlocks != 0) {
        // 145 blocks are stamped as the 150 of a standard pre-gap.
        UCHAR stampedLength = UCHAR(read.pregapBlocks & 0xFF);
        if (stampedLength == 145)
            stampedLength = 150;
        Packet packet{PACKET_ACTION_WRITE, read.pregapStartBlock, 0, FALSE, nullptr};
        ULONG done = 0;
        do {
            packet.buffer = writer->cacheBuffers[queue.tail];
            const ULONG left = read.pregapBlocks - done;
            packet.numBlocks = left < MAX_PACKET_BLOCKS ? left : MAX_PACKET_BLOCKS;
            RtlZeroMemory(packet.buffer, SIZE_T(packet.numBlocks) * read.pregapBlockSize);
            if (read.bPregapHeaders)
                StampTDI(static_cast<PUCHAR>(packet.buffer), packet.numBlocks, read.pregapBlockSize,
                         read.pregapTrackNumber, stampedLength);
            inserted = CirQueInsertPacket(&queue, &packet);
            packet.startBlock += packet.numBlocks;
            done += packet.numBlocks;
        } while (inserted && done < read.pregapBlocks);
    }
    const struct CirQue snapshot = queue;
    KfReleaseSpinLock(&writer->cirQueLock, oldIrql);

    if (!inserted) {
        (void)JobSetOutcome(writer, RECSTAT_QUEUE_FAILED);
        TraceInsertFailed(CdRecorderDeviceNumber(DeviceObject), "ReadThread", snapshot);
    }
    return inserted;
}

// The reader's side of ReadTrack: the hold is the job's, so an exception can give it back.
static BOOLEAN ReadTrackHeld(PDEVICE_OBJECT DeviceObject, ReadJobHold& hold, ULONG startBlock,
                             ULONG hdStartBlock, ULONG numCdBlocks, ULONG blockSize,
                             BOOLEAN isFirstTrack, BOOLEAN isLastTrack) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    struct ReadParams& read = writer->ReadParams;
    Packet packet{PACKET_ACTION_WRITE, startBlock, 0, FALSE, nullptr};
    // In sectors of the source; 64 bits, so that a source beyond 2 TiB is not read from its
    // start again.
    ULONGLONG curHdReadBlock = hdStartBlock;
    ULONG queued = 0;

    for (;;) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = REFILL_WAIT;
        if (KeWaitForSingleObject(&writer->CirQueRefillEvent, Executive, KernelMode, FALSE,
                                  &timeout) == STATUS_TIMEOUT) {
            DbgPrint("Kilnar[%d]: ReadTrack - timeout waiting for CirQueRefillEvent\n",
                     deviceNumber);
            (void)JobSetOutcome(writer, RECSTAT_REFILL_TIMEOUT);
            ReaderStopWriter(writer);
            return FALSE;
        }

        KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
        const BOOLEAN stop = writer->statusRecord.bAbortRequest ||
                             writer->statusRecord.recordingStatus != RECSTAT_IN_PROCESS;
        KfReleaseSpinLock(&writer->statusLock, oldIrql);
        if (stop) {
            DbgPrint("Kilnar[%d]: ReadTrack - recordingStatus != RECSTAT_IN_PROCESS or abort "
                     "flag set, aborting\n",
                     deviceNumber);
            return FALSE;
        }

        if (!ReaderAcquireCacheDrive(writer, hold))
            return FALSE;
        BOOLEAN trackDone = FALSE;
        for (;;) {
            // A track whose last packet filled the queue is done: the reader must not wait
            // for room it no longer needs.
            const ULONG left = numCdBlocks - queued;
            if (left == 0) {
                trackDone = TRUE;
                break;
            }
            oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
            const BOOLEAN full = CirQueIsFull(&writer->CirQue);
            const ULONG tail = writer->CirQue.tail;
            KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
            if (full)
                break;
            if (left > MAX_PACKET_BLOCKS) {
                packet.numBlocks = MAX_PACKET_BLOCKS;
            } else {
                packet.numBlocks = left;
                if (isLastTrack)
                    packet.bLastPacket = TRUE;
            }

            const ULONG hdBlocksToRead =
                (packet.numBlocks * blockSize + SECTOR_SIZE - 1) / SECTOR_SIZE;
            packet.buffer = writer->cacheBuffers[tail];
            LARGE_INTEGER offset;
            offset.QuadPart = LONGLONG(curHdReadBlock * SECTOR_SIZE);
            if (read.bImpersonate)
                offset.QuadPart += read.fileOffsetBase;
            const ULONG length = hdBlocksToRead * SECTOR_SIZE;

            IO_STATUS_BLOCK ioStatus;
            RtlZeroMemory(&ioStatus, sizeof(ioStatus));
            const NTSTATUS status = ZwReadFile(read.hFile, nullptr, nullptr, nullptr, &ioStatus,
                                               packet.buffer, length, &offset, nullptr);
            // A source that ends inside the track's data (cut short, or changed since the job
            // was planned) has no bytes for the rest of the track: the job fails rather than
            // record anything in their place. The last sector may run past the end.
            const ULONG needed = packet.numBlocks * blockSize;
            const BOOLEAN endsInside = status == STATUS_SUCCESS && ioStatus.Information < needed;
            if (status != STATUS_SUCCESS || endsInside) {
                if (endsInside) {
                    DbgPrint("Kilnar[%d]: ReadTrack(%s) - source ends inside the track, Offset = "
                             "0x%08X, read 0x%08X of 0x%08X bytes\n",
                             deviceNumber, read.fileName, (ULONG)offset.QuadPart,
                             (ULONG)ioStatus.Information, needed);
                } else {
                    DbgPrint("Kilnar[%d]: ReadTrack(%s) - ZwReadFile failed, Status = 0x%08X, "
                             "Offset = 0x%08X, Length = 0x%08X\n",
                             deviceNumber, read.fileName, (ULONG)status, (ULONG)offset.QuadPart,
                             length);
                }
                DbgPrint("Kilnar[%d]: more info: packet.numBlocks = 0x%08X, curHdReadBlock = "
                         "0x%08X, hdBlocksToRead = 0x%08X, numCdBlocks = 0x%08X, blocksWritten = "
                         "0x%08X\n",
                         deviceNumber, packet.numBlocks, (ULONG)curHdReadBlock, hdBlocksToRead,
                         numCdBlocks, queued);
                ReaderReleaseCacheDrive(writer, hold);
                (void)JobSetOutcome(writer, RECSTAT_READ_FAILED);
                ReaderStopWriter(writer);
                return FALSE;
            }

            oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
            const BOOLEAN inserted = CirQueInsertPacket(&writer->CirQue, &packet);
            const struct CirQue snapshot = writer->CirQue;
            KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
            if (!inserted) {
                TraceInsertFailed(deviceNumber, "ReadTrack", snapshot);
                ReaderReleaseCacheDrive(writer, hold);
                (void)JobSetOutcome(writer, RECSTAT_QUEUE_FAILED);
                ReaderStopWriter(writer);
                return FALSE;
            }
            KeSetEvent(&writer->CirQueDataEvent, IO_NO_INCREMENT, FALSE);
            queued += packet.numBlocks;
            packet.startBlock += packet.numBlocks;
            curHdReadBlock += hdBlocksToRead;
        }
        ReaderReleaseCacheDrive(writer, hold);

        // The writer starts once the first pass has filled the queue as far as it goes.
        if (isFirstTrack)
            ReaderStartWriter(writer, hold);
        if (trackDone)
            return TRUE;
    }
}

// The read thread itself calls ReadTrackHeld, so that what a track takes (the cache drive, the
// writer's start) stays recorded with the job for its end.
BOOLEAN ReadTrack(PDEVICE_OBJECT DeviceObject, ULONG startBlock, ULONG hdStartBlock,
                  ULONG numCdBlocks, ULONG blockSize, BOOLEAN isFirstTrack, BOOLEAN isLastTrack) {
    ReadJobHold localHold{};
    return ReadTrackHeld(DeviceObject, localHold, startBlock, hdStartBlock, numCdBlocks, blockSize,
                         isFirstTrack, isLastTrack);
}

// Queues every track; FALSE when the job must stop.
static BOOLEAN ReaderQueueTracks(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer,
                                 ReadJobHold& hold) {
    const struct ReadParams& read = writer->ReadParams;
    // The size the writer will be using when it reaches the first track: the pre-gap's.
    ULONG blockSize = writer->WriteParams.blockSize;
    ULONG previousType = read.tracks[0].dataType;

    for (ULONG i = 0; i < read.numTracks; i++) {
        const TrackRecord& track = read.tracks[i];
        // Every change of size reaches the writer, whether or not the data type changes with
        // it: the WRITEs of a track carry whole blocks of the track's own size.
        if (track.dataType != previousType || track.blockSize != blockSize) {
            const Packet packet{PACKET_ACTION_SET_BLOCK_SIZE, track.blockSize, track.dataType,
                                FALSE, nullptr};
            for (;;) {
                KIRQL oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
                const BOOLEAN inserted = CirQueInsertPacket(&writer->CirQue, &packet);
                KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
                if (inserted)
                    break;
                // A job that ends meanwhile never drains the queue.
                KIRQL statusIrql = KfAcquireSpinLock(&writer->statusLock);
                const BOOLEAN stop = writer->statusRecord.bAbortRequest ||
                                     writer->statusRecord.recordingStatus != RECSTAT_IN_PROCESS;
                KfReleaseSpinLock(&writer->statusLock, statusIrql);
                if (stop) {
                    ReaderStopWriter(writer);
                    return FALSE;
                }
                // A pre-gap that filled the queue: only the writer can make room.
                ReaderStartWriter(writer, hold);
                LARGE_INTEGER timeout;
                timeout.QuadPart = SET_BLOCK_SIZE_WAIT;
                (void)KeWaitForSingleObject(&writer->CirQueRefillEvent, Executive, KernelMode,
                                            FALSE, &timeout);
            }
            previousType = track.dataType;
            blockSize = track.blockSize;
        }
        KeSetEvent(&writer->CirQueRefillEvent, IO_NO_INCREMENT, FALSE);
        if (!ReadTrackHeld(DeviceObject, hold, track.startBlock, track.hdStartBlock, track.nBlocks,
                           track.blockSize, i == 0, i == read.numTracks - 1)) {
            DbgPrint("Kilnar[%d]: ReadThread - ReadTrack failed, setting bAbort for WriteThread\n",
                     CdRecorderDeviceNumber(DeviceObject));
            ReaderStopWriter(writer);
            return FALSE;
        }
    }
    return TRUE;
}

// Gives back what the job holds: the source, the client's identity and context, the cache
// drive. A job whose writer never started ends here; one still in process is aborted, since
// no writer will give it its final status.
static void ReaderEndJob(PWRITER_EXTENSION writer, ReadJobHold& hold) {
    struct ReadParams& read = writer->ReadParams;
    ReaderReleaseCacheDrive(writer, hold);
    if (read.hFile != nullptr) {
        (void)ZwClose(read.hFile);
        read.hFile = nullptr;
    }
    if (hold.impersonating) {
        PsRevertToSelf();
        hold.impersonating = FALSE;
    }
    PVOID token = read.clientContext.ClientToken;
    if (token != nullptr) {
        // A primary token and an impersonation token are both a reference of the context.
        (void)SeTokenType(token);
        ObfDereferenceObject(token);
        read.clientContext.ClientToken = nullptr;
    }
    if (!hold.writerStarted) {
        KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
        if (writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS)
            writer->statusRecord.recordingStatus = RECSTAT_ABORTED;
        KfReleaseSpinLock(&writer->statusLock, oldIrql);
    }
    // Cleared before the side ends, so that no poller sees a finished job with a reader in it.
    ReaderSetActive(writer, FALSE);
    hold = ReadJobHold{};
    JobSideEnded(writer);
}

static void ReaderRunJob(PDEVICE_OBJECT DeviceObject, PWRITER_EXTENSION writer, ReadJobHold& hold) {
    struct ReadParams& read = writer->ReadParams;
    hold.inJob = TRUE;

    // Every job reads as its client, so the client reads through the driver only what it may
    // read itself.
    SeImpersonateClient(&read.clientContext, KeGetCurrentThread());
    hold.impersonating = TRUE;
    if (!ReaderAcquireCacheDrive(writer, hold)) {
        ReaderEndJob(writer, hold);
        return;
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &read.uFileName,
                               OBJ_CASE_INSENSITIVE | OBJ_FORCE_ACCESS_CHECK, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus;
    RtlZeroMemory(&ioStatus, sizeof(ioStatus));
    HANDLE file = nullptr;
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
    if (!read.bBuffered)
        options |= FILE_NO_INTERMEDIATE_BUFFERING;
    const NTSTATUS status = ZwCreateFile(
        &file, SYNCHRONIZE | FILE_READ_DATA, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, options, nullptr, 0);
    ReaderReleaseCacheDrive(writer, hold);
    if (!NT_SUCCESS(status)) {
        (void)JobSetOutcome(writer, RECSTAT_OPEN_FAILED);
        DbgPrint("Kilnar[%d]: ReadThread - ZwCreateFile failed, Status = 0x%08X\n",
                 CdRecorderDeviceNumber(DeviceObject), (ULONG)status);
        ReaderEndJob(writer, hold);
        return;
    }
    read.hFile = file;

    // The pre-gap is written in blocks of its own size, the zeros it was filled with; the
    // first track's size follows through the queue.
    writer->WriteParams.blockSize =
        read.pregapBlocks != 0 ? read.pregapBlockSize : read.tracks[0].blockSize;
    if (ReaderQueuePregap(DeviceObject, writer)) {
        ReaderSetActive(writer, TRUE);
        (void)ReaderQueueTracks(DeviceObject, writer, hold);
    }
    ReaderEndJob(writer, hold);
}

void ReadThread(PVOID StartContext) {
    auto DeviceObject = static_cast<PDEVICE_OBJECT>(StartContext);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    ReadJobHold hold{};

    try {
        (void)KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
        for (;;) {
            (void)KeWaitForSingleObject(&writer->ReadStartEvent, WrQueue, KernelMode, FALSE,
                                        nullptr);
            // A job posted before the shutdown still runs: it finds the abort and ends at once.
            if (JobTakeReadPosted(writer))
                ReaderRunJob(DeviceObject, writer, hold);
            if (FlagLoad(writer->bShutdown)) {
                DbgPrint("Kilnar[%d]: ReadThread - ReadStartEvent signaled to shutdown\n",
                         deviceNumber);
                break;
            }
        }
    } catch (...) {
        DbgPrint("Kilnar: Exception 0x%08X in ReadThread\n", (ULONG)GetExceptionCode());
        // The device reads no further jobs; the one in hand lets go of what it holds.
        ReaderStopWriter(writer);
        try {
            if (hold.inJob)
                ReaderEndJob(writer, hold);
        } catch (...) {
        }
        return;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // extern "C"
