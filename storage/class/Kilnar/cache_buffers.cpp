// The cache buffer pool: the client sizes it before its jobs and may give it back. Slot i of
// the packet queue always uses buffer i, so every change of the pool re-initialises the queue.
// Neither changes while a job runs.
#include "kilnar.h"

extern "C" {

static ULONG CdRecorderClampBufferCount(ULONG requested) {
    if (requested < MIN_CACHE_BUFFERS)
        return MIN_CACHE_BUFFERS;
    if (requested > MAX_CACHE_BUFFERS)
        return MAX_CACHE_BUFFERS;
    return requested;
}

// Frees the buffers from index `keep` up. The caller holds the pool gate.
static void CdRecorderFreeCacheBuffers(PWRITER_EXTENSION writer, ULONG keep) {
    for (ULONG i = keep; i < writer->numCacheBuffers; i++) {
        if (writer->cacheBuffers[i] != nullptr) {
            ExFreePool(writer->cacheBuffers[i]);
            writer->cacheBuffers[i] = nullptr;
        }
    }
    if (writer->numCacheBuffers > keep)
        writer->numCacheBuffers = keep;
}

// Brings the pool to n buffers, or as close as memory allows, and sizes the queue to it. The
// caller holds the pool gate and no job runs.
static void CdRecorderResizePool(PWRITER_EXTENSION writer, ULONG deviceNumber, ULONG n) {
    CdRecorderFreeCacheBuffers(writer, n);
    if (n == writer->numCacheBuffers) {
        DbgPrint("Kilnar[%d]: CdRecorderAllocateCache - %d buffers already allocated\n",
                 deviceNumber, n);
    } else {
        for (ULONG i = writer->numCacheBuffers; i < n; i++) {
            writer->cacheBuffers[i] = ExAllocatePoolWithTag(NonPagedPoolCacheAligned,
                                                            CACHE_BUFFER_SIZE, KILNAR_CACHE_TAG);
            if (writer->cacheBuffers[i] == nullptr)
                break;
            writer->numCacheBuffers++;
        }
        DbgPrint("Kilnar[%d]: CdRecorderAllocateCache - %d buffers requested, %d allocated\n",
                 deviceNumber, n, writer->numCacheBuffers);
    }

    KIRQL oldIrql = KfAcquireSpinLock(&writer->cirQueLock);
    CirQueInitialize(&writer->CirQue, writer->numCacheBuffers);
    KfReleaseSpinLock(&writer->cirQueLock, oldIrql);
}

NTSTATUS CdRecorderAllocateCache(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    try {
        auto* count = static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer);
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
            stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG) ||
            writer->bCacheDrive) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            PoolGateEnter(writer);
            FinallyGuard leaveGate([writer] { PoolGateLeave(writer); });
            if (!CdRecorderReadyForJobs(writer, deviceNumber, "CdRecorderAllocateCache")) {
                status = STATUS_DEVICE_NOT_READY;
            } else if (JobRunning(writer)) {
                DbgPrint("Kilnar[%d]: CdRecorderAllocateCache not allocating - recording job "
                         "still running!\n",
                         deviceNumber);
                status = STATUS_DEVICE_BUSY;
            } else {
                CdRecorderResizePool(writer, deviceNumber, CdRecorderClampBufferCount(*count));
                *count = writer->numCacheBuffers;
                information = sizeof(ULONG);
            }
        }
    } catch (...) {
        status = GetExceptionCode();
        information = 0;
        DbgPrint("Kilnar[%d]: CdRecorderAllocateCache - Exception! GetExceptionCode() = 0x%08X\n",
                 deviceNumber, (ULONG)status);
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    return status;
}

NTSTATUS CdRecorderDeallocateCache(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;

    try {
        // A cache drive has no pool and no gate: there is nothing to free.
        const BOOLEAN gated = !writer->bCacheDrive;
        if (gated)
            PoolGateEnter(writer);
        FinallyGuard leaveGate([writer, gated] {
            if (gated)
                PoolGateLeave(writer);
        });
        // The read side fills buffers before the write loop starts: any side of a job counts.
        if (gated && !CdRecorderReadyForJobs(writer, deviceNumber, "CdRecorderDeallocateCache")) {
            status = STATUS_DEVICE_NOT_READY;
        } else if (gated && JobRunning(writer)) {
            DbgPrint("Kilnar[%d]: CdRecorderDeallocateCache not deallocating - WriteThreadProc "
                     "still running!\n",
                     deviceNumber);
            status = STATUS_UNSUCCESSFUL;
        } else {
            const ULONG released = writer->numCacheBuffers;
            CdRecorderFreeCacheBuffers(writer, 0);
            DbgPrint("Kilnar[%d]: CdRecorderDeallocateCache - %d buffers deallocated\n",
                     deviceNumber, released);
        }
    } catch (...) {
        status = GetExceptionCode();
        DbgPrint("Kilnar[%d]: CdRecorderDeallocateCache - Exception! GetExceptionCode() = "
                 "0x%08X\n",
                 deviceNumber, (ULONG)status);
    }

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    return status;
}

} // extern "C"
