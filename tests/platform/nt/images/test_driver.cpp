// A driver image for the DriverImage tests. Its behaviour depends on the service name it is
// loaded under: "...Fail" fails DriverEntry, "...Leak" leaks a pool block, "...Keeps" keeps a
// request packet, a file on drive S: (kept.bin) and a thread reference past its unload. A
// request starts a system thread in the image that runs until TestDriverStopThread is called.
#include <atomic>
#include <cstring>
#include <string>

#include "nt/ntddk.h"

namespace {

// Counts the loads this copy of the image has seen: a fresh image starts at zero.
ULONG g_loads = 0;
PDEVICE_OBJECT g_device = nullptr;

constexpr ULONG kQueryLoads =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWriteEvent =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kStartThread =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr NTSTATUS kTestMessage = NTSTATUS(0xC0040007);

const MESSAGE_RESOURCE_ENTRY kMessages[] = {
    {ULONG(kTestMessage), u"Test image event on %1: %2\r\n"},
    {0x40040001, u"Unused message\r\n"},
};

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Writes an event with the insertion string "disc" and one dump word.
void WriteEvent(PDEVICE_OBJECT device) {
    const char16_t insert[] = u"disc";
    UCHAR size = UCHAR(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + 4 + sizeof(insert));
    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device, size));
    if (!entry)
        return;
    entry->ErrorCode = kTestMessage;
    entry->DumpDataSize = 4;
    entry->DumpData[0] = 0x1234;
    entry->NumberOfStrings = 1;
    entry->StringOffset = USHORT(FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + 4);
    std::memcpy(reinterpret_cast<PUCHAR>(entry) + entry->StringOffset, insert, sizeof(insert));
    IoWriteErrorLogEntry(entry);
}

std::atomic<bool> g_stopThread{false};

void ThreadInImage(PVOID) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000; // 1 ms
    while (!g_stopThread.load())
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS StartThread() {
    HANDLE handle = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                 nullptr, ThreadInImage, nullptr);
    if (NT_SUCCESS(status))
        ZwClose(handle);
    return status;
}

// What a "...Keeps" image takes in DriverEntry and does not give back at unload.
void TakeAndKeep() {
    (void)IoAllocateIrp(1, FALSE);

    std::u16string fileName = u"\\??\\S:\\kept.bin";
    UNICODE_STRING name{USHORT(fileName.size() * 2), USHORT(fileName.size() * 2), fileName.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus;
    HANDLE file = nullptr;
    (void)ZwCreateFile(&file, SYNCHRONIZE | FILE_READ_DATA, &attributes, &ioStatus, nullptr,
                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);

    HANDLE thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(
            &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
            [](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr))) {
        PVOID object = nullptr;
        (void)ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object,
                                        nullptr);
        ZwClose(thread);
    }
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kQueryLoads:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &g_loads, sizeof(ULONG));
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    case kWriteEvent:
        WriteEvent(device);
        return Complete(irp, STATUS_SUCCESS, 0);
    case kStartThread:
        return Complete(irp, StartThread(), 0);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void Unload(PDRIVER_OBJECT) {
    if (g_device)
        IoDeleteDevice(g_device);
    g_device = nullptr;
}

} // namespace

extern "C" {

// Ends the thread the start request began.
void TestDriverStopThread() {
    g_stopThread.store(true);
}

extern const MESSAGE_RESOURCE_TABLE MessageTableResource;
const MESSAGE_RESOURCE_TABLE MessageTableResource = {1, 0x409, ARRAYSIZE(kMessages), kMessages};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ++g_loads;
    std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    if (EndsWith(path, u"Fail"))
        return STATUS_DEVICE_DOES_NOT_EXIST;
    if (EndsWith(path, u"Leak"))
        (void)ExAllocatePoolWithTag(NonPagedPool, 32, PoolTag("TdLk"));
    if (EndsWith(path, u"Keeps"))
        TakeAndKeep();

    std::u16string name = u"\\Device\\" + path.substr(path.rfind(u'\\') + 1);
    UNICODE_STRING deviceName{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
    NTSTATUS status =
        IoCreateDevice(driver, 16, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // extern "C"
