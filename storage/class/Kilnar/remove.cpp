// Plug-and-play removal steps and the device's shutdown.
#include "kilnar.h"
#include "kilnar_messages.h"

extern "C" {

static BOOLEAN CdRecorderIsInitialized(PWRITER_EXTENSION writer) {
    return writer->reinitCheckValue == REINIT_CHECK_VALUE;
}

static void CdRecorderTraceNotInitialized(ULONG deviceNumber) {
    DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - called before WriterExtension->reinitCheckValue "
             "is set\n",
             deviceNumber);
}

static NTSTATUS CdRecorderQueryRemove(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Query\n", deviceNumber);
    if (!CdRecorderIsInitialized(writer)) {
        CdRecorderTraceNotInitialized(deviceNumber);
        return STATUS_DEVICE_BUSY;
    }
    // A job runs until both its threads are done with it, not only while it is in process.
    if (!writer->bCacheDrive && JobRunning(writer)) {
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice response: busy recording\n", deviceNumber);
        return STATUS_DEVICE_BUSY;
    }
    if (FlagLoad(writer->bDeviceOpen) || FlagLoad(writer->bWriteThreadProcRunning)) {
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice response: device is open\n", deviceNumber);
        return STATUS_DEVICE_BUSY;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS CdRecorderRemove(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Remove\n", deviceNumber);
    if (!CdRecorderIsInitialized(writer)) {
        CdRecorderTraceNotInitialized(deviceNumber);
        return STATUS_SUCCESS;
    }
    // The final remove cannot be refused: a device still open or writing is shut down all
    // the same, its job aborted, so that nothing it owns outlives it.
    if (FlagLoad(writer->bDeviceOpen) || FlagLoad(writer->bWriteThreadProcRunning))
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice response: device is open\n", deviceNumber);
    CdRecorderShutdown(DeviceObject);
    return STATUS_SUCCESS;
}

static NTSTATUS CdRecorderSurpriseRemoval(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Surprise Removal\n", deviceNumber);
    ULONG dumpData[2] = {FlagLoad(writer->bWriteThreadProcRunning) ? 1u : 0u,
                         FlagLoad(writer->bDeviceOpen) ? 1u : 0u};
    CdRecorderLogEvent(DeviceObject, MSG_UNEXPECTED_REMOVAL, 2, dumpData);

    // Nothing is stopped here: the final remove does that.
    if (CdRecorderIsInitialized(writer))
        writer->bSurpriseRemoved = 1;
    else
        CdRecorderTraceNotInitialized(deviceNumber);
    return STATUS_SUCCESS;
}

NTSTATUS CdRecorderRemoveDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type) {
    switch (Type) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return CdRecorderQueryRemove(DeviceObject);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Cancel\n",
                 CdRecorderDeviceNumber(DeviceObject));
        return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL:
        return CdRecorderSurpriseRemoval(DeviceObject);
    case IRP_MN_REMOVE_DEVICE:
        return CdRecorderRemove(DeviceObject);
    default:
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Type = %d\n",
                 CdRecorderDeviceNumber(DeviceObject), Type);
        return CdRecorderRemove(DeviceObject);
    }
}

void CdRecorderShutdown(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);

    if (writer->bShutdownDone || writer->reinitCheckValue == 0)
        return;

    if (!writer->bCacheDrive) {
        // No pool or job request starts work from here on.
        PoolGateEnter(writer);
        writer->bReadyForJobs = FALSE;
        PoolGateLeave(writer);
        // A running job is aborted, and both threads have ended before the buffers go.
        KIRQL oldIrql = KfAcquireSpinLock(&writer->statusLock);
        if (writer->statusRecord.recordingStatus == RECSTAT_IN_PROCESS || writer->jobSides != 0)
            writer->statusRecord.bAbortRequest = TRUE;
        KfReleaseSpinLock(&writer->statusLock, oldIrql);
        CdRecorderStopWorkerThreads(writer);
        // A job no reader took (its thread ended by an exception) still holds its client.
        if (JobTakeReadPosted(writer)) {
            SeDeleteClientSecurity(&writer->ReadParams.clientContext);
            JobAbandon(writer, RECSTAT_ABORTED);
        }

        for (ULONG i = 0; i < writer->numCacheBuffers; i++) {
            if (writer->cacheBuffers[i] != nullptr) {
                ExFreePool(writer->cacheBuffers[i]);
                writer->cacheBuffers[i] = nullptr;
            }
        }
        writer->numCacheBuffers = 0;
    }

    if (writer->interfaceName.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&writer->interfaceName, FALSE);
        RtlFreeUnicodeString(&writer->interfaceName);
    }

    writer->bShutdownDone = TRUE;
}

} // extern "C"
