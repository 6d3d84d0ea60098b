// Storage class library: what a storage class driver registers and calls.
#pragma once

#include "nt/ntddk.h"

struct FUNCTIONAL_DEVICE_EXTENSION;
using PCCHAR = const char*;
using PFUNCTIONAL_DEVICE_EXTENSION = FUNCTIONAL_DEVICE_EXTENSION*;

// Callbacks a class driver registers.
using PCLASS_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
using PCLASS_INIT_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject);
using PCLASS_START_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject);
using PCLASS_STOP_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, UCHAR Type);
using PCLASS_REMOVE_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, UCHAR Type);
using PCLASS_CREATE_CLOSE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PCLASS_DEVICE_CONTROL = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PCLASS_SHUTDOWN_FLUSH = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PCLASS_READ_WRITE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PCLASS_POWER_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PCLASS_ERROR = void (*)(PDEVICE_OBJECT DeviceObject, PSCSI_REQUEST_BLOCK Srb,
                              NTSTATUS* Status, BOOLEAN* Retry);
using PCLASS_ENUM_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject);
using PCLASS_QUERY_ID = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, ULONG IdType,
                                     PUNICODE_STRING IdString);
using PCLASS_QUERY_PNP_ID = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, ULONG IdType,
                                         PUNICODE_STRING IdString);
using PCLASS_TICK = void (*)(PDEVICE_OBJECT DeviceObject);
using PCLASS_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);

struct GUIDREGINFO {
    GUID Guid;
    ULONG InstanceCount;
    ULONG Flags;
};

struct CLASS_WMI_INFO {
    ULONG GuidCount;
    GUIDREGINFO* GuidRegInfo;
    PVOID ClassQueryWmiRegInfo;
    PVOID ClassQueryWmiDataBlock;
    PVOID ClassSetWmiDataBlock;
    PVOID ClassSetWmiDataItem;
    PVOID ClassExecuteWmiMethod;
    PVOID ClassWmiFunctionControl;
};

struct CLASS_DEV_INFO {
    ULONG DeviceExtensionSize;
    DEVICE_TYPE DeviceType;
    UCHAR StackSize;
    ULONG DeviceCharacteristics;
    PCLASS_ERROR ClassError;
    PCLASS_READ_WRITE ClassReadWriteVerification;
    PCLASS_DEVICE_CONTROL ClassDeviceControl;
    PCLASS_SHUTDOWN_FLUSH ClassShutdownFlush;
    PCLASS_CREATE_CLOSE ClassCreateClose;
    PCLASS_INIT_DEVICE ClassInitDevice;
    PCLASS_START_DEVICE ClassStartDevice;
    PCLASS_POWER_DEVICE ClassPowerDevice;
    PCLASS_STOP_DEVICE ClassStopDevice;
    PCLASS_REMOVE_DEVICE ClassRemoveDevice;
    PCLASS_QUERY_PNP_ID ClassQueryPnpId;
    CLASS_WMI_INFO ClassWmiInfo;
};
using PCLASS_DEV_INFO = CLASS_DEV_INFO*;

struct CLASS_INIT_DATA {
    ULONG InitializationDataSize;
    CLASS_DEV_INFO FdoData;
    CLASS_DEV_INFO PdoData;
    PCLASS_ADD_DEVICE ClassAddDevice;
    PCLASS_ENUM_DEVICE ClassEnumerateDevice;
    PCLASS_QUERY_ID ClassQueryId;
    PDRIVER_STARTIO ClassStartIo;
    PCLASS_UNLOAD ClassUnload;
    PCLASS_TICK ClassTick;
};
using PCLASS_INIT_DATA = CLASS_INIT_DATA*;

// The remove lock every dispatched request holds.
struct IO_REMOVE_LOCK {
    LONG IoCount; // 1 for the device itself plus one per held request
    BOOLEAN Removed;
    KEVENT RemoveEvent; // set when IoCount drops to 0 after Removed
};

// The part of the device extension the class library shares with the driver. A driver's own
// record follows the functional extension; DriverData points at it.
struct COMMON_DEVICE_EXTENSION {
    ULONG Version;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    FUNCTIONAL_DEVICE_EXTENSION* PartitionZeroExtension;
    PVOID DriverExtension; // the class library's per-driver data
    BOOLEAN IsFdo;
    BOOLEAN IsInitialized;
    UCHAR IsRemoved; // NO_REMOVE, REMOVE_PENDING, REMOVE_COMPLETE
    UCHAR CurrentState;
    UCHAR PreviousState;
    PCLASS_DEV_INFO DevInfo;
    IO_REMOVE_LOCK RemoveLock;
    PVOID DriverData;
    UNICODE_STRING DeviceName;
};
using PCOMMON_DEVICE_EXTENSION = COMMON_DEVICE_EXTENSION*;

// COMMON_DEVICE_EXTENSION.Version of the devices this library creates.
inline constexpr ULONG CLASS_DEVICE_EXTENSION_VERSION = 3;

inline constexpr UCHAR NO_REMOVE = 0;
inline constexpr UCHAR REMOVE_PENDING = 1;
inline constexpr UCHAR REMOVE_COMPLETE = 2;

struct alignas(16) FUNCTIONAL_DEVICE_EXTENSION : COMMON_DEVICE_EXTENSION {
    PDEVICE_OBJECT LowerPdo;
    PSTORAGE_DEVICE_DESCRIPTOR DeviceDescriptor;
    PSTORAGE_ADAPTER_DESCRIPTOR AdapterDescriptor;
    ULONG DeviceNumber;
    ULONG SrbFlags;
    ULONG LockCount;
    ULONG ErrorCount;
    BOOLEAN DeviceClaimed; // the library claimed the unit for this FDO
    // Releasing a frozen queue must not fail for want of memory: the packet and SRB for it are
    // reserved at the first start. ReleaseQueueFree (a synchronisation event) is set while
    // they are free.
    PIRP ReleaseQueueIrp;
    KEVENT ReleaseQueueFree;
    SCSI_REQUEST_BLOCK ReleaseQueueSrb;
};

// Pool tags of the library's own allocations (the fault plan fails them by tag).
inline constexpr ULONG CLASS_TAG_DESCRIPTOR = PoolTag("ClDs"); // ClassGetDescriptor results

// Registers the driver's callbacks and takes over its dispatch table, add-device and unload
// routines. Argument1 is the driver object. The registration is kept in a driver object
// extension (the fault plan's tag "IoDx"; when it cannot be had: STATUS_INSUFFICIENT_RESOURCES).
// STATUS_REVISION_MISMATCH when InitializationDataSize is not sizeof(CLASS_INIT_DATA) or a
// required callback is missing (ClassAddDevice, FdoData.ClassDeviceControl,
// FdoData.ClassStartDevice, and FdoData.ClassReadWriteVerification or ClassStartIo).
//
// Every request the library dispatches holds the device's remove lock; once removal has begun
// requests fail with STATUS_DEVICE_DOES_NOT_EXIST (close and cleanup still reach the driver's
// ClassCreateClose until the removal completes). Plug and play: the first successful start
// fetches AdapterDescriptor (from LowerDeviceObject) and calls ClassInitDevice; every start
// then calls ClassStartDevice. ClassRemoveDevice is called with the minor function of each
// removal step (1 query, 3 cancel, 0x17 surprise, 2 remove); only a query can refuse. The
// final remove waits for every request still holding the remove lock, detaches, releases the
// claim, frees DeviceDescriptor, AdapterDescriptor and the name copy, and deletes the device.
ULONG ClassInitialize(PVOID Argument1, PVOID Argument2, PCLASS_INIT_DATA InitializationData);

// Claims (Release FALSE) or releases (TRUE) the logical unit below LowerDeviceObject.
NTSTATUS ClassClaimDevice(PDEVICE_OBJECT LowerDeviceObject, BOOLEAN Release);

// Creates a functional (IsFdo TRUE) device object named ObjectNameBuffer (ANSI) with the
// registered extension size; DriverData points just behind the functional extension. The
// extension keeps no copy of the name (DeviceName stays empty). An FDO's DeviceClaimed is set:
// the driver claims its unit before creating the FDO, and the library releases the claim when
// the FDO is removed.
NTSTATUS ClassCreateDeviceObject(PDRIVER_OBJECT DriverObject, PCCHAR ObjectNameBuffer,
                                 PDEVICE_OBJECT LowerDeviceObject, BOOLEAN IsFdo,
                                 PDEVICE_OBJECT* DeviceObject);
// Queries a storage descriptor from DeviceObject (IOCTL_STORAGE_QUERY_PROPERTY, the header
// first, then the whole); allocates it from NonPagedPool with tag "ClDs" and stores it in
// *Descriptor (freed with ExFreePool; the library frees the FDO's DeviceDescriptor and
// AdapterDescriptor when the device is removed).
NTSTATUS ClassGetDescriptor(PDEVICE_OBJECT DeviceObject, STORAGE_PROPERTY_ID* PropertyId,
                            PSTORAGE_DESCRIPTOR_HEADER* Descriptor);

// The class library's handling of device-control requests the driver does not handle itself:
// storage property queries and IOCTL_SCSI_GET_ADDRESS go down to the port; anything it does
// not know is failed with STATUS_INVALID_DEVICE_REQUEST. Releases the remove lock and
// completes (or forwards) the request.
NTSTATUS ClassDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Takes one count of the remove lock; returns IsRemoved (a caller that gets anything but
// NO_REMOVE releases again and fails its request). Releasing more often than taking is a
// verifier violation.
ULONG ClassAcquireRemoveLockEx(PDEVICE_OBJECT DeviceObject, PVOID Tag, PCSTR File, ULONG Line);
// A macro, so that the file and line the verifier notes for the holder are the caller's.
#define ClassAcquireRemoveLock(DeviceObject, Tag)                                                  \
    ClassAcquireRemoveLockEx(DeviceObject, Tag, __FILE__, __LINE__)
void ClassReleaseRemoveLock(PDEVICE_OBJECT DeviceObject, PIRP Tag);
void ClassCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, CCHAR PriorityBoost);

// Sends SRB_FUNCTION_RELEASE_QUEUE to the port: the unit's frozen queue runs again. Uses the
// packet reserved at the first start, so it cannot fail for want of memory.
void ClassReleaseQueue(PDEVICE_OBJECT DeviceObject);

// Builds a device-control request (Buffer is input and output), sends it to DeviceObject and
// waits for it. STATUS_INSUFFICIENT_RESOURCES in IoStatus when no packet can be had.
void ClassSendDeviceIoControlSynchronous(ULONG IoControlCode, PDEVICE_OBJECT TargetDeviceObject,
                                         PVOID Buffer, ULONG InputBufferLength,
                                         ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                         PIO_STATUS_BLOCK IoStatus);

// The library's power handler for devices that need a stop unit on power down. Called with
// the request's remove lock held; passes the request to LowerDeviceObject and releases the
// lock when it completes.
NTSTATUS ClassStopUnitPowerHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);
