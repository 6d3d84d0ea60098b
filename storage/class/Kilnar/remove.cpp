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
    if (writer->bDeviceOpen || writer->bWriteThreadProcRunning) {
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
    if (writer->bDeviceOpen || writer->bWriteThreadProcRunning) {
        DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice response: device is open\n", deviceNumber);
        return STATUS_DEVICE_BUSY;
    }
    CdRecorderShutdown(DeviceObject);
    return STATUS_SUCCESS;
}

static NTSTATUS CdRecorderSurpriseRemoval(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    DbgPrint("Kilnar[%d]: CdRecorderRemoveDevice - Surprise Removal\n", deviceNumber);
    ULONG dumpData[2] = {writer->bWriteThreadProcRunning ? 1u : 0u, writer->bDeviceOpen ? 1u : 0u};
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
        for (ULONG i = 0; i < writer->numCacheBuffers; i++) {
            if (writer->cacheBuffers[i] != nullptr) {
                ExFreePool(writer->cacheBuffers[i]);
                writer->cacheBuffers[i] = nullptr;
            }
        }
        writer->numCacheBuffers = 0;

        writer->bShutdown = TRUE;
        KeSetEvent(&writer->ReadStartEvent, 0, FALSE);
        KeSetEvent(&writer->WriteStartEvent, 0, FALSE);
    }

    if (writer->interfaceName.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&writer->interfaceName, FALSE);
        RtlFreeUnicodeString(&writer->interfaceName);
    }

    writer->bShutdownDone = TRUE;
}

} // extern "C"
