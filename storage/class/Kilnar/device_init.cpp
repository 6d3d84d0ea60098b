// Device initialisation at the first start: the recorder's idle state, the device interface
// and the initialisation mark.
#include "kilnar.h"
#include "kilnar_messages.h"

extern "C" {

// In unit_ready.cpp, with the other readiness polls.
BOOLEAN TakeUnitAttention(PDEVICE_OBJECT deviceObject);

static GUID InterfaceGuid(const KilnarInterfaceGuid& g) {
    GUID guid;
    guid.Data1 = g.data1;
    guid.Data2 = g.data2;
    guid.Data3 = g.data3;
    RtlCopyMemory(guid.Data4, g.data4, sizeof(guid.Data4));
    return guid;
}

// Gives a recorder's recording machinery its idle values. The events and locks are ready
// before anything can use them.
static void CdRecorderSetUpRecorder(PWRITER_EXTENSION writer, BOOLEAN keptCacheBuffers) {
    const ULONG queueElements = keptCacheBuffers ? writer->numCacheBuffers : DEFAULT_QUEUE_ELEMENTS;

    writer->reinitCheckValue = 0;

    writer->CirQue.maxElements = queueElements;
    writer->CirQue.numElements = queueElements;
    writer->CirQue.head = 0;
    writer->CirQue.tail = 0;
    writer->CirQue.bNotEmpty = FALSE;
    RtlZeroMemory(writer->CirQue.packets, sizeof(writer->CirQue.packets));

    // The locks, events and pool gate were made with the device object, and a request that
    // came before the start may wait on them: the wake-ups of an earlier life are cleared
    // instead.
    KeClearEvent(&writer->CirQueRefillEvent);
    KeClearEvent(&writer->CirQueDataEvent);
    KeClearEvent(&writer->ReadStartEvent);
    KeClearEvent(&writer->WriteStartEvent);

    writer->refillThreshold = DEFAULT_REFILL_THRESHOLD;

    writer->ReadParams.uFileName.Length = 0;
    writer->ReadParams.uFileName.MaximumLength = sizeof(writer->ReadParams.uFileNameBuffer);
    writer->ReadParams.uFileName.Buffer = writer->ReadParams.uFileNameBuffer;

    writer->statusRecord.recordingStatus = RECSTAT_IDLE;
    writer->statusRecord.blocksWritten = 0;
    writer->statusRecord.queueLevel = 0;
    writer->statusRecord.queueCapacity = DEFAULT_QUEUE_ELEMENTS;
    writer->statusRecord.bAbortRequest = FALSE;
    writer->statusRecord.bReaderActive = FALSE;

    writer->WriteParams.writeType = 0;
    writer->WriteParams.reserved = 0;
    writer->WriteParams.blockSize = 2048;
    writer->WriteParams.bAbort = FALSE;
    writer->WriteParams.bChecksumOnly = FALSE;

    writer->bDeviceOpen = FALSE;
    KeInitializeSpinLock(&writer->downloadCacheDriveLock);
    writer->DownloadCacheDrive = nullptr;
    writer->jobCacheDrive = nullptr;
    writer->bWriteThreadProcRunning = FALSE;
    writer->bShutdown = FALSE;
    writer->bShutdownDone = FALSE;
    writer->bSurpriseRemoved = 0;
    writer->jobFlags = 0;
}

NTSTATUS CdRecorderInitDevice(PDEVICE_OBJECT DeviceObject) {
    PFUNCTIONAL_DEVICE_EXTENSION fdoExtension = CdRecorderFdoExtension(DeviceObject);
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);

    // A device that comes back after an unexpected removal keeps the pool it still holds;
    // so does a recorder whose threads still run, since they may be using it.
    const BOOLEAN threadsRunning = !writer->bCacheDrive && writer->readThread != nullptr;
    const BOOLEAN keepCacheBuffers = writer->bSurpriseRemoved == 1 &&
                                     writer->reinitCheckValue == REINIT_CHECK_VALUE &&
                                     writer->numCacheBuffers != 0;
    if (keepCacheBuffers) {
        CdRecorderLogEvent(DeviceObject, MSG_DEVICE_REINITIALIZED, 0, nullptr);
    } else if (!threadsRunning && !writer->bCacheDrive) {
        // Pool requests are refused until the recorder is ready, so no buffer can have been
        // allocated since the last shutdown freed them.
        PoolGateEnter(writer);
        writer->numCacheBuffers = 0;
        for (ULONG i = 0; i < MAX_CACHE_BUFFERS; i++)
            writer->cacheBuffers[i] = nullptr;
        PoolGateLeave(writer);
    }

    // A recorder whose threads exist keeps them, and the events and locks they wait on.
    if (!writer->bCacheDrive && !threadsRunning) {
        CdRecorderSetUpRecorder(writer, keepCacheBuffers);
        const NTSTATUS threadStatus = CdRecorderStartWorkerThreads(DeviceObject);
        if (!NT_SUCCESS(threadStatus)) {
            CdRecorderLogEvent(DeviceObject, MSG_DEVICE_INIT_FAILED, 0, nullptr);
            return threadStatus;
        }
    }

    // A repeated initialisation registers again; the earlier link is given back first.
    if (writer->interfaceName.Buffer != nullptr)
        RtlFreeUnicodeString(&writer->interfaceName);

    const GUID interfaceGuid = InterfaceGuid(writer->bCacheDrive ? GUID_KILNAR_CACHE_DRIVE_INTERFACE
                                                                 : GUID_KILNAR_RECORDER_INTERFACE);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nullptr);
    NTSTATUS status =
        IoRegisterDeviceInterface(fdoExtension->LowerPdo, &interfaceGuid, nullptr, &name);
    if (NT_SUCCESS(status)) {
        writer->interfaceName = name;
        status = IoSetDeviceInterfaceState(&writer->interfaceName, TRUE);
        if (!NT_SUCCESS(status)) {
            DbgPrint("Kilnar[%d]: IoSetDeviceInterfaceState failed (0x%08X)\n",
                     fdoExtension->DeviceNumber, (ULONG)status);
        }
    }

    // The recorder's first answer after power-on is a unit attention: it is the driver's to
    // take, not the first client's.
    if (!writer->bCacheDrive && !TakeUnitAttention(DeviceObject))
        DbgPrint("Kilnar[%d]: the recorder keeps reporting unit attention\n",
                 fdoExtension->DeviceNumber);

    CdRecorderLogEvent(DeviceObject, MSG_DEVICE_INITIALIZED, 0, nullptr);

    writer->reinitCheckValue = REINIT_CHECK_VALUE;
    if (!writer->bCacheDrive) {
        PoolGateEnter(writer);
        writer->bReadyForJobs = TRUE;
        PoolGateLeave(writer);
    }
    return STATUS_SUCCESS;
}

} // extern "C"
