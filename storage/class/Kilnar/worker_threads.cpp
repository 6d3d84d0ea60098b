// Creation and ending of a recorder's two worker threads. The driver keeps a reference to each
// thread object, so that the shutdown can wait until both have ended before the device's data
// and buffers go.
#include "kilnar.h"

extern "C" {

// Creates one system thread and keeps its object; the handle itself is not kept.
static NTSTATUS CdRecorderCreateWorker(PDEVICE_OBJECT DeviceObject, PKSTART_ROUTINE routine,
                                       PKTHREAD* thread) {
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           routine, DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    PVOID object = nullptr;
    status =
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
    (void)ZwClose(handle);
    *thread = NT_SUCCESS(status) ? static_cast<PKTHREAD>(object) : nullptr;
    return status;
}

// Waits for a thread to end and lets go of its object.
static void CdRecorderAwaitWorker(PKTHREAD* thread) {
    if (*thread == nullptr)
        return;
    (void)KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(*thread);
    *thread = nullptr;
}

NTSTATUS CdRecorderStartWorkerThreads(PDEVICE_OBJECT DeviceObject) {
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(DeviceObject);
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    NTSTATUS status = CdRecorderCreateWorker(DeviceObject, ReadThread, &writer->readThread);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Kilnar[%d]: Failed to create ReadThread (0x%08X)\n", deviceNumber, (ULONG)status);
        return status;
    }
    status = CdRecorderCreateWorker(DeviceObject, WriteThread, &writer->writeThread);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Kilnar[%d]: Failed to create WriteThread (0x%08X)\n", deviceNumber,
                 (ULONG)status);
        // The reader must not outlive a start that failed.
        CdRecorderStopWorkerThreads(writer);
        FlagStore(writer->bShutdown, FALSE);
        return status;
    }
    return STATUS_SUCCESS;
}

void CdRecorderStopWorkerThreads(PWRITER_EXTENSION writer) {
    FlagStore(writer->bShutdown, TRUE);
    // A writer waiting for a packet of the job the shutdown aborted wakes too.
    KeSetEvent(&writer->CirQueRefillEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&writer->ReadStartEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&writer->WriteStartEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&writer->CirQueDataEvent, IO_NO_INCREMENT, FALSE);
    CdRecorderAwaitWorker(&writer->readThread);
    CdRecorderAwaitWorker(&writer->writeThread);
}

} // extern "C"
