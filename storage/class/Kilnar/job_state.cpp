// Job bookkeeping: the claim that makes a job the device's, the sides that keep it running
// until both threads are done with it, and the pool gate that keeps pool changes and job
// claims apart.
#include "kilnar.h"

extern "C" {

// The caller holds statusLock.
static BOOLEAN JobRunningLocked(PWRITER_EXTENSION writer) {
    // The outcome can be set while a thread is still finishing, so a final status alone does not
    // mean that the job's resources are free.
    return writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS || writer->jobSides != 0;
}

// The caller holds statusLock. The idle event follows the count under the same lock, so a
// waiter never sees it signalled while a side runs.
static void JobSideEndedLocked(PWRITER_EXTENSION writer) {
    if (writer->jobSides == 0)
        return;
    // With both sides counted, the first end takes 2 to 1 and signals nothing; the second reaches
    // 0 and wakes the waiters.
    if (--writer->jobSides == 0)
        KeSetEvent(&writer->JobIdleEvent, IO_NO_INCREMENT, FALSE);
}

// The answer can be out of date once the lock is released. To start a job, use JobClaim, which
// tests and claims in one step.
BOOLEAN JobRunning(PWRITER_EXTENSION writer) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    const BOOLEAN running = JobRunningLocked(writer);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    return running;
}

// The test and the claim share one hold of statusLock, so two requests cannot both win. A running
// or finishing job is reported ahead of an invalid request, and JobNotClaimed leaves the state
// untouched.
JOB_CLAIM JobClaim(PWRITER_EXTENSION writer, BOOLEAN requestValid, ULONG blocksWritten,
                   ULONG queueCapacity) {
    JOB_CLAIM claim = JobClaimed;
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    if (writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS) {
        claim = JobInProcess;
    } else if (writer->jobSides != 0) {
        claim = JobFinishing;
    } else if (!requestValid) {
        claim = JobNotClaimed;
    } else {
        // This first side belongs to the read job; JobSideStarted adds the write side and makes it
        // 2.
        writer->jobSides = 1;
        writer->bReadJobPosted = TRUE;
        KeClearEvent(&writer->JobIdleEvent);
        writer->statusRecord.blocksWritten = blocksWritten;
        writer->statusRecord.queueCapacity = queueCapacity;
        writer->statusRecord.queueLevel = 0;
        writer->statusRecord.bAbortRequest = FALSE;
        writer->statusRecord.bReaderActive = FALSE;
        writer->statusRecord.recordingStatus = RECSTAT_IN_PROCESS;
    }
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    return claim;
}

// Call this without statusLock, since a thread must not wait while it holds a spin lock.
void JobWaitForSides(PWRITER_EXTENSION writer) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = JOB_FINISH_WAIT;
    // A time-out is not an error here: the caller looks at the sides again.
    (void)KeWaitForSingleObject(&writer->JobIdleEvent, Executive, KernelMode, FALSE, &timeout);
}

// The caller's own side must still be counted here. If the count had already reached zero, the
// idle event would be signalled, and this function does not clear it.
void JobSideStarted(PWRITER_EXTENSION writer) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    writer->jobSides++;
    writer->bWriteJobPosted = TRUE;
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// Leaves recordingStatus alone, so set the outcome first: with RECSTAT_IN_PROCESS still in place,
// the device counts as busy even with no sides left.
void JobSideEnded(PWRITER_EXTENSION writer) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    JobSideEndedLocked(writer);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// The caller holds statusLock. The first outcome stays: after RECSTAT_WRITE_ERROR, a later
// RECSTAT_COMPLETE changes nothing and returns FALSE.
BOOLEAN JobSetOutcomeLocked(PWRITER_EXTENSION writer, ULONG recordingStatus) {
    if (writer->statusRecord.recordingStatus != RECSTAT_IN_PROCESS)
        return FALSE;
    writer->statusRecord.recordingStatus = recordingStatus;
    return TRUE;
}

BOOLEAN JobSetOutcome(PWRITER_EXTENSION writer, ULONG recordingStatus) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    const BOOLEAN set = JobSetOutcomeLocked(writer, recordingStatus);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    return set;
}

// Takes back a claim whose read job has not been picked up. Unlike JobSetOutcome it overwrites the
// status unconditionally, and it withdraws the posted job in the same hold of the lock that ends
// the side.
void JobAbandon(PWRITER_EXTENSION writer, ULONG recordingStatus) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    writer->statusRecord.recordingStatus = recordingStatus;
    writer->bReadJobPosted = FALSE;
    JobSideEndedLocked(writer);
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
}

// Reading and clearing under one lock hands a posted job out once. The flag passed in must be one
// that statusLock guards.
static BOOLEAN JobTakePosted(PWRITER_EXTENSION writer, BOOLEAN& posted) {
    KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
    const BOOLEAN taken = posted;
    posted = FALSE;
    KfReleaseSpinLock(&writer->statusLock, oldIrql);
    return taken;
}

BOOLEAN JobTakeReadPosted(PWRITER_EXTENSION writer) {
    return JobTakePosted(writer, writer->bReadJobPosted);
}

BOOLEAN JobTakeWritePosted(PWRITER_EXTENSION writer) {
    return JobTakePosted(writer, writer->bWriteJobPosted);
}

// The gate is an auto-reset event used as a lock. It has no owner, so a thread that enters twice
// without leaving waits forever.
void PoolGateEnter(PWRITER_EXTENSION writer) {
    KeWaitForSingleObject(&writer->PoolGateEvent, Executive, KernelMode, FALSE, nullptr);
}

void PoolGateLeave(PWRITER_EXTENSION writer) {
    KeSetEvent(&writer->PoolGateEvent, IO_NO_INCREMENT, FALSE);
}

void CdRecorderInitializeJobObjects(PWRITER_EXTENSION writer) {
    KeInitializeSpinLock(&writer->statusLock);
    KeInitializeSpinLock(&writer->cirQueLock);
    KeInitializeEvent(&writer->CirQueRefillEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&writer->CirQueDataEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&writer->ReadStartEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&writer->WriteStartEvent, SynchronizationEvent, FALSE);
    // No job runs and no request holds the pool gate.
    writer->jobSides = 0;
    // A notification event stays signalled until JobClaim clears it, so several waiters can pass.
    // The gate below resets itself and lets one through at a time.
    KeInitializeEvent(&writer->JobIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&writer->PoolGateEvent, SynchronizationEvent, TRUE);
    writer->bReadyForJobs = FALSE;
}

// Only tests and traces; refusing the request is left to the caller.
BOOLEAN CdRecorderReadyForJobs(PWRITER_EXTENSION writer, ULONG deviceNumber,
                               const CHAR* handlerName) {
    if (writer->bReadyForJobs)
        return TRUE;
    DbgPrint("Kilnar[%d]: %s - device not started\n", deviceNumber, handlerName);
    return FALSE;
}

} // extern "C"
