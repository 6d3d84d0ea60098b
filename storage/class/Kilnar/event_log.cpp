// Event-log entries: the device number and up to 25 further dump words.
#include "kilnar.h"

extern "C" {

void CdRecorderLogEvent(PDEVICE_OBJECT DeviceObject, ULONG ErrorCode, ULONG DumpCount,
                        PULONG DumpData) {
    const ULONG deviceNumber = CdRecorderDeviceNumber(DeviceObject);

    // The packet's own first dump word is the device number; the caller's words follow it.
    ULONG size = sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG) * (1 + DumpCount);
    if (DumpCount > ERROR_LOG_MAXIMUM_SIZE || size > ERROR_LOG_MAXIMUM_SIZE) {
        DbgPrint("Kilnar[%d]: CdRecorderLogEvent - log entry size too big (%d). Maz size = %d\n",
                 deviceNumber, size, ERROR_LOG_MAXIMUM_SIZE);
        DumpCount = 0;
        size = sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG);
    }

    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(DeviceObject, static_cast<UCHAR>(size)));
    if (entry == nullptr)
        return;

    entry->MajorFunctionCode = 0;
    entry->RetryCount = 0;
    entry->DumpDataSize = static_cast<USHORT>(sizeof(ULONG) * (1 + DumpCount));
    entry->NumberOfStrings = 0;
    entry->StringOffset = 0;
    entry->EventCategory = 0;
    entry->ErrorCode = static_cast<NTSTATUS>(ErrorCode);
    entry->UniqueErrorValue = 0;
    entry->FinalStatus = 0;
    entry->SequenceNumber = 0;
    entry->IoControlCode = 0;
    entry->DeviceOffset.QuadPart = 0;
    ULONG* dump = &entry->DumpData[0]; // the entry was sized for all of the words
    dump[0] = deviceNumber;
    for (ULONG i = 0; i < DumpCount; i++)
        dump[1 + i] = DumpData[i];

    IoWriteErrorLogEntry(entry);
}

} // extern "C"
