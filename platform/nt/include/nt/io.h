// I/O manager: driver and device objects, request packets (IRPs) with their stack
// locations, calling and completing, device interfaces, device properties, the error log.
#pragma once

#include "nt/ke.h"
#include "nt/status.h"
#include "nt/types.h"

// Control codes.
inline constexpr ULONG CTL_CODE(ULONG DeviceType, ULONG Function, ULONG Method, ULONG Access) {
    return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}
inline constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) {
    return code >> 16;
}
inline constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) {
    return code & 3;
}
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;

using DEVICE_TYPE = ULONG;
inline constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM = 0x02;
inline constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x04;
inline constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;
inline constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x2D;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;
inline constexpr DEVICE_TYPE IOCTL_SCSI_BASE = 0x04;
inline constexpr DEVICE_TYPE IOCTL_STORAGE_BASE = 0x2D;
inline constexpr DEVICE_TYPE IOCTL_DISK_BASE = 0x07;
inline constexpr DEVICE_TYPE IOCTL_CDROM_BASE = 0x02;
inline constexpr DEVICE_TYPE MOUNTMGR_DEVICE_TYPE = 0x6D;

// Major functions.
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SCSI = IRP_MJ_INTERNAL_DEVICE_CONTROL;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Minor functions.
inline constexpr UCHAR IRP_MN_SCSI_CLASS = 0x01;
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Device object flags.
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

inline constexpr CCHAR IO_TYPE_DEVICE = 3;
inline constexpr CCHAR IO_TYPE_DRIVER = 4;
inline constexpr CCHAR IO_TYPE_IRP = 6;
inline constexpr CCHAR IO_TYPE_FILE = 5;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;

using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject,
                                        PDEVICE_OBJECT PhysicalDeviceObject);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_STARTIO = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);
// Runs when a request is cancelled, with the cancel spin lock held (IRQL in Irp->CancelIrql);
// the routine releases it with IoReleaseCancelSpinLock.
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

namespace nt::detail {
struct DriverObjectState;
struct DeviceObjectState;
struct IrpState;
} // namespace nt::detail

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject; // list of the driver's device objects, through NextDevice
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    nt::detail::DriverObjectState* Platform; // owned by the I/O manager
};

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice; // the device attached on top of this one
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    nt::detail::DeviceObjectState* Platform; // owned by the I/O manager
};

inline constexpr ULONG FILE_BYTE_ALIGNMENT = 0x00000000;
inline constexpr ULONG FILE_WORD_ALIGNMENT = 0x00000001;
inline constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;
inline constexpr ULONG FILE_QUAD_ALIGNMENT = 0x00000007;

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
};

// A memory descriptor: on this platform simply the described range.
struct MDL {
    MDL* Next;
    PVOID StartVa;
    ULONG ByteCount;
};
using PMDL = MDL*;

struct SCSI_REQUEST_BLOCK;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        struct {
            ULONG Type; // the PnP removal step, for the platform's own bookkeeping
        } Pnp;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel; // set by IoCancelIrp, never cleared
    KIRQL CancelIrql;
    PDRIVER_CANCEL CancelRoutine; // exchanged atomically (IoSetCancelRoutine, IoCancelIrp)
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4]; // the driver's own, while it owns the request
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
            PKTHREAD Thread;
        } Overlay;
    } Tail;
    nt::detail::IrpState* Platform; // owned by the I/O manager
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
void IoCopyCurrentIrpStackLocationToNext(PIRP Irp);
inline void IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);

// Driver and device objects.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Deleting a device with requests outstanding is a verifier violation. The object itself
// goes away when its last reference is released.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice);
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// A device object's identity: a number the I/O manager gives each device object when it is
// created, counting from 1, never reused while the system runs and unrelated to the object's
// address, so that drivers can name device objects to clients without handing out host
// addresses. 0 for an object the I/O manager does not know.
ULONGLONG IoGetDeviceObjectIdentity(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                         PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize,
                                         PVOID* DriverObjectExtension);
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress);

// Object references (device objects, thread objects, the tokens of captured client contexts).
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
inline LONG_PTR ObReferenceObject(PVOID Object) {
    return ObfReferenceObject(Object);
}
inline LONG_PTR ObDereferenceObject(PVOID Object) {
    return ObfDereferenceObject(Object);
}
// Threads only on this platform: a referenced KTHREAD from a thread handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, PVOID ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID HandleInfo);

// Request packets.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoFreeIrp(PIRP Irp);
// Makes a packet from IoAllocateIrp that its owner got back (a completion routine returned
// STATUS_MORE_PROCESSING_REQUIRED) ready to be sent again, as if newly allocated.
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Builds a device-control request for the calling thread. The I/O manager frees it when it
// completes, copies the output back (METHOD_BUFFERED), stores the status in IoStatusBlock and
// sets Event. InternalDeviceIoControl selects IRP_MJ_INTERNAL_DEVICE_CONTROL. NULL when no
// packet can be had.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IofCallDriver(DeviceObject, Irp);
}
// Completing a request twice is a verifier violation.
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    IofCompleteRequest(Irp, PriorityBoost);
}
void IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PVOID CancelFunction);

// Cancellation. A driver that keeps a request waiting sets a cancel routine; it clears it
// (IoSetCancelRoutine with NULL) before it completes the request, and a NULL answer then means
// the routine has run or is running. IoCancelIrp sets Irp->Cancel, takes the routine away and
// calls it with the cancel spin lock held; it returns TRUE when there was one. A request that
// is no longer alive is left alone (FALSE): a packet is freed only after the cancel spin lock
// has been free, so one that is alive while the lock is held stays alive until it is let go.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);
BOOLEAN IoCancelIrp(PIRP Irp);
void IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable);

// Device interfaces. The symbolic link name is allocated from pool; free it with
// RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
inline constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 1;
// A REG_MULTI_SZ list of the links of that class, from pool (free with ExFreePool).
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList);

// Device properties kept by plug and play for a physical device object.
enum DEVICE_REGISTRY_PROPERTY : ULONG {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
};
// STATUS_BUFFER_TOO_SMALL (ResultLength set) when the buffer is short,
// STATUS_INVALID_PARAMETER_2 for a property the device does not have,
// STATUS_INVALID_DEVICE_REQUEST when DeviceObject is not a physical device object.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// Error log. An entry is at most ERROR_LOG_MAXIMUM_SIZE bytes; IoWriteErrorLogEntry takes it
// over and appends it to the system event log.
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 152;

// NULL when the size is 0, above ERROR_LOG_MAXIMUM_SIZE, or no entry can be had (the fault
// plan's tag "IoEl").
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
void IoWriteErrorLogEntry(PVOID ElEntry);

// Client buffers. ProbeForRead and ProbeForWrite check that a range lies in the requesting
// client's address space (raising STATUS_ACCESS_VIOLATION or STATUS_DATATYPE_MISALIGNMENT);
// the copies move bytes between system memory and the client's memory and raise
// STATUS_ACCESS_VIOLATION when the client's range cannot be reached. A zero length does nothing.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);
void MmCopyFromClient(PVOID Destination, const volatile void* ClientAddress, SIZE_T Length);
void MmCopyToClient(volatile void* ClientAddress, const void* Source, SIZE_T Length);

// Message tables: a driver image exports one table under MESSAGE_TABLE_SYMBOL; the event log
// shows entries with the texts of the writing driver's table.
struct MESSAGE_RESOURCE_ENTRY {
    ULONG Id;
    PCWSTR Text; // ends with "\r\n"
};
struct MESSAGE_RESOURCE_TABLE {
    ULONG Number;   // resource number, 1
    ULONG Language; // 0x409
    ULONG Count;
    const MESSAGE_RESOURCE_ENTRY* Entries;
};
#define MESSAGE_TABLE_SYMBOL "MessageTableResource"
