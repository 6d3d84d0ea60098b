// The common body of the three job requests: the checks, the claim, the job record, the
// source access (cache-drive look-up, the client's security context) and the wake-up of the
// read thread. The request completes at once; the threads do the transfer.
#include "job_request.h"

extern "C" {

static const CHAR* CdRecorderJobHandlerName(JOB_REQUEST_KIND kind) {
    switch (kind) {
    case JobRecordDiscEx:
        return "CdRecorderRecordDiscEx";
    case JobRecordDiscEx2:
        return "CdRecorderRecordDiscEx2";
    case JobRecordDisc:
    default:
        return "CdRecorderRecordDisc";
    }
}

static ULONG CdRecorderJobRecordSize(JOB_REQUEST_KIND kind) {
    switch (kind) {
    case JobRecordDiscEx:
        return sizeof(RECORD_DISC_EX_REQUEST);
    case JobRecordDiscEx2:
        return sizeof(RECORD_DISC_EX2_REQUEST);
    case JobRecordDisc:
    default:
        return sizeof(RECORD_DISC_REQUEST);
    }
}

// Steps up to the claim. The pool gate keeps the pool as it was checked until the job is
// claimed; a job whose threads are still finishing is given a little time.
static NTSTATUS CdRecorderClaimJob(PWRITER_EXTENSION writer, ULONG deviceNumber,
                                   const JOB_REQUEST& job) {
    if (writer->bCacheDrive) {
        // A cache drive never has a pool.
        DbgPrint("Kilnar[%d]: %s - Not enough cache buffers allocated - %d allocated\n",
                 deviceNumber, job.handlerName, 0);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }

    PoolGateEnter(writer);
    FinallyGuard leaveGate([writer] { PoolGateLeave(writer); });
    if (!CdRecorderReadyForJobs(writer, deviceNumber, job.handlerName))
        return STATUS_DEVICE_NOT_READY;

    const ULONG numCacheBuffers = writer->numCacheBuffers;
    if (numCacheBuffers < MIN_CACHE_BUFFERS) {
        DbgPrint("Kilnar[%d]: %s - Not enough cache buffers allocated - %d allocated\n",
                 deviceNumber, job.handlerName, numCacheBuffers);
        return STATUS_MEMORY_NOT_ALLOCATED;
    }

    const BOOLEAN valid = CdRecorderCheckJobRequest(deviceNumber, job, FALSE);
    JOB_CLAIM claim = JobClaim(writer, valid, job.blocksWritten, numCacheBuffers);
    if (claim == JobFinishing) {
        JobWaitForSides(writer);
        claim = JobClaim(writer, valid, job.blocksWritten, numCacheBuffers);
    }

    switch (claim) {
    case JobClaimed:
        return STATUS_SUCCESS;
    case JobInProcess:
        return STATUS_DEVICE_BUSY;
    case JobFinishing:
        DbgPrint("Kilnar[%d]: %s - previous job's threads still running\n", deviceNumber,
                 job.handlerName);
        return STATUS_DEVICE_BUSY;
    case JobNotClaimed:
    default:
        (void)CdRecorderCheckJobRequest(deviceNumber, job, TRUE);
        return STATUS_INVALID_PARAMETER;
    }
}

// Fills the job record from the request. The job is claimed: no thread uses the record.
static void CdRecorderStoreJob(PWRITER_EXTENSION writer, const JOB_REQUEST& job) {
    struct ReadParams& read = writer->ReadParams;
    struct WriteParams& write = writer->WriteParams;

    // The name is terminated within its field (checked), so it fits the 260 wide characters.
    RtlCopyMemory(read.fileName, job.fileName, job.fileNameSize);
    STRING ansiName;
    RtlInitString(&ansiName, read.fileName);
    read.uFileName.Buffer = read.uFileNameBuffer;
    read.uFileName.MaximumLength = sizeof(read.uFileNameBuffer);
    (void)RtlAnsiStringToUnicodeString(&read.uFileName, &ansiName, FALSE);

    read.bImpersonate = job.kind == JobRecordDiscEx ? TRUE : FALSE;
    read.hFile = nullptr;
    read.fileOffsetBase = job.fileOffsetBase;
    read.reserved = job.reserved;
    read.bBuffered = job.bBuffered;
    read.pregapStartBlock = job.pregapStartBlock;
    read.pregapBlockSize = job.pregapBlockSize;
    read.pregapBlocks = job.pregapBlocks;
    read.bPregapHeaders = job.bPregapHeaders;
    read.pregapTrackNumber = job.pregapTrackNumber;
    read.numTracks = job.numTracks;
    RtlZeroMemory(&read.clientContext, sizeof(read.clientContext));

    write.writeType = job.jobOptions & 0xF;
    writer->jobFlags = job.jobOptions & 0xFFFFFFF0;
    write.bAbort = FALSE;
    write.reserved = 0;
    write.bChecksumOnly = job.bChecksumOnly;
    write.blockSize = job.tracks[0].blockSize;

    // The one-track request leaves records 1 to 99 as an earlier job left them.
    RtlCopyMemory(read.tracks, job.tracks, job.maxTracks * sizeof(TrackRecord));

    if (job.refillPercent >= 10 && job.refillPercent <= 99)
        writer->refillThreshold = writer->numCacheBuffers * job.refillPercent / 100;
}

// The cache drive of the source's drive letter, for the one request that reads through one.
static void CdRecorderLocateJobCacheDrive(PWRITER_EXTENSION writer, ULONG deviceNumber,
                                          const JOB_REQUEST& job) {
    const CHAR driveLetter = writer->ReadParams.fileName[4];
    const NTSTATUS status = QuorinCacheDriveLocate(driveLetter, &writer->jobCacheDrive);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Kilnar[%d]: %s - QuorinCacheDriveLocate failed for drive '%c', Status = "
                 "0x%08X\n",
                 deviceNumber, job.handlerName, driveLetter, (ULONG)status);
        writer->jobCacheDrive = nullptr;
    }
}

// Every job reads its source as the client that asked for it.
static NTSTATUS CdRecorderCaptureClient(PWRITER_EXTENSION writer) {
    SECURITY_QUALITY_OF_SERVICE qos;
    qos.Length = sizeof(qos);
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = FALSE;
    return SeCreateClientSecurity(KeGetCurrentThread(), &qos, FALSE,
                                  &writer->ReadParams.clientContext);
}

static void CdRecorderTraceJobStart(ULONG deviceNumber, const JOB_REQUEST& job,
                                    const struct ReadParams& read) {
    if (job.kind == JobRecordDiscEx) {
        DbgPrint("Kilnar[%d]: %s (%s) - 1st track start block = 0x%08X, nBlocks = 0x%08X\n",
                 deviceNumber, job.handlerName, read.fileName, read.tracks[0].startBlock,
                 read.tracks[0].nBlocks);
    } else if (job.kind == JobRecordDiscEx2) {
        DbgPrint("Kilnar[%d]: %s (%s) - 1st track start block = 0x%08X, nBlocks = 0x%08X, "
                 "hdStartBlock = 0x%08X\n",
                 deviceNumber, job.handlerName, read.fileName, read.tracks[0].startBlock,
                 read.tracks[0].nBlocks, read.tracks[0].hdStartBlock);
    }
}

NTSTATUS CdRecorderStartJob(PDEVICE_OBJECT DeviceObject, PIRP Irp, JOB_REQUEST_KIND kind) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    const CHAR* handlerName = CdRecorderJobHandlerName(kind);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    BOOLEAN claimed = FALSE;
    BOOLEAN captured = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    try {
        const ULONG recordSize = CdRecorderJobRecordSize(kind);
        if (inputLength < recordSize) {
            DbgPrint("Kilnar[%d]: %s - InputBufferLength too short, is %d, should be %d bytes\n",
                     deviceNumber, handlerName, inputLength, recordSize);
            status = STATUS_INVALID_PARAMETER;
        } else {
            const JOB_REQUEST job = CdRecorderJobRequestView(kind, Irp->AssociatedIrp.SystemBuffer);
            status = CdRecorderClaimJob(writer, deviceNumber, job);
            claimed = NT_SUCCESS(status) ? TRUE : FALSE;
            if (claimed) {
                CdRecorderStoreJob(writer, job);
                // A job takes the lock of its own source's cache drive only, never that of
                // an earlier job's.
                writer->jobCacheDrive = nullptr;
                if (kind == JobRecordDisc)
                    CdRecorderLocateJobCacheDrive(writer, deviceNumber, job);
                status = CdRecorderCaptureClient(writer);
                if (!NT_SUCCESS(status)) {
                    DbgPrint("Kilnar[%d]: %s - SeCreateClientSecurity failed, Status = 0x%08X\n",
                             deviceNumber, handlerName, (ULONG)status);
                    JobAbandon(writer, RECSTAT_OPEN_FAILED);
                    claimed = FALSE;
                } else {
                    captured = TRUE;
                    CdRecorderTraceJobStart(deviceNumber, job, writer->ReadParams);
                    // From here the job and its client context are the read thread's.
                    KeSetEvent(&writer->ReadStartEvent, IO_NO_INCREMENT, FALSE);
                    claimed = captured = FALSE;
                }
            }
        }
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: %s - Exception! GetExceptionCode() = 0x%08X\n", deviceNumber,
                 handlerName, (ULONG)status);
        // A job that never reached its read thread must not hold the device or the client.
        if (captured)
            SeDeleteClientSecurity(&writer->ReadParams.clientContext);
        if (claimed)
            JobAbandon(writer, RECSTAT_OPEN_FAILED);
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    return status;
}

} // extern "C"
