// The I/O manager's state: driver and device objects, the object namespace, live request
// packets, device interfaces and device properties. Internal to platform/nt.
//
// One mutex (IoState::lock) guards every field here and the platform-owned fields of the
// objects (NextDevice and DeviceObject lists, AttachedDevice, the device queue), except the
// live request packets, which are spread over shards with a lock each (IrpShard), and a
// device's two counts, which are atomic. No driver routine (dispatch, completion, StartIo,
// DriverEntry, unload) is ever called with either held. A shard's lock may be taken with
// IoState::lock held, never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/dbg.h"
#include "nt/ex.h"
#include "nt/io.h"
#include "nt/rtl.h"
#include "nt/system.h"
#include "pi_mutex.h"
#include "system_impl.h"

namespace nt {

// Object names compare without regard to ASCII case, as on the real object manager.
struct NameLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
bool NamesEqual(std::string_view a, std::string_view b);

namespace detail {

struct DriverObjectState {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::string name;          // \Driver\X
    std::u16string nameUtf16;  // DriverName's buffer
    std::u16string serviceKey; // ServiceKeyName's buffer (X)
    // IoAllocateDriverObjectExtension blocks (pool, tag "IoDx"), by client identification.
    std::vector<std::pair<PVOID, PVOID>> clientExtensions;
};

// Device extensions are 16-byte aligned and zeroed.
struct alignas(16) ExtensionChunk {
    std::byte bytes[16];
};

struct DeviceObjectState {
    DEVICE_OBJECT object{};
    std::vector<ExtensionChunk> extension;
    std::string name;                    // \Device\X, or empty
    PDEVICE_OBJECT attachedTo = nullptr; // the device below this one in its stack
    // The storage lives while references remain: one for the object's existence (dropped by
    // IoDeleteDevice), one per ObReferenceObject, one per request inside the device. Atomic:
    // a request enters and leaves a device it holds without IoState::lock, which it takes
    // only to let the storage of a deleted device go with the last reference.
    std::atomic<long> references = 1;
    std::atomic<long> requestsInside = 0;
    bool deleted = false;
    uint64_t identity = 0; // IoGetDeviceObjectIdentity; fixed at creation
    // Plug and play: a physical device object has an instance path and properties.
    std::string instancePath;
    std::map<DEVICE_REGISTRY_PROPERTY, std::vector<uint8_t>> properties;
    std::optional<DeviceSecurity> security; // who may open it (System::setDeviceSecurity)
    // The device queue of IoStartPacket/IoStartNextPacket.
    bool busy = false;
    std::deque<PIRP> queue;
    // Who holds the remove lock kept for this device (nt/remove_lock_holders.h).
    struct RemoveLockHolder {
        PVOID tag;
        std::string file;
        ULONG line;
    };
    std::vector<RemoveLockHolder> removeLockHolders;
};

struct IrpState {
    std::unique_ptr<std::byte[]> storage; // the IRP and its stack locations
    size_t size = 0;
    // The walk of the completion has left the top of the stack.
    bool completed = false;
    // The devices the request has entered (IofCallDriver) and not yet left, with the stack
    // location it entered them at. Leaving a location leaves every device entered at or below.
    struct Entry {
        PDEVICE_OBJECT device;
        CHAR location;
    };
    std::vector<Entry> inside;
    // What the dispatch routine called at a stack location returned, and how the completion
    // left that location: whichever of the two comes second checks that they agree.
    struct Call {
        std::string driver; // the driver object's name, for the report
        UCHAR major;
        std::optional<NTSTATUS> returned;
        bool completed = false;
        bool markedPending = false; // SL_PENDING_RETURNED when the completion left it
        NTSTATUS completedStatus = STATUS_SUCCESS;
    };
    std::map<CHAR, std::shared_ptr<Call>> calls; // by stack location
    // Set for packets the I/O manager owns (built requests, handle requests): runs once the
    // completion leaves the top of the stack, and frees the packet.
    std::function<void(PIRP)> finish;
    // The code that asked for the packet (IoAllocateIrp, IoBuildDeviceIoControlRequest).
    const void* allocatedBy = nullptr;
};

} // namespace detail

struct InterfaceRecord {
    std::string link; // \??\<instance path with '#'>#{guid}[\reference]
    GUID guid;
    bool enabled = false;
    PDEVICE_OBJECT pdo;
};

// Live request packets, spread by address so that the requests of different devices seldom
// wait for one another's bookkeeping. The shard's lock guards its map, its quarantine and
// every field of the records in its map.
struct IrpShard {
    mutable PiMutex lock;
    std::map<PIRP, std::unique_ptr<detail::IrpState>> irps;
    // Storage of recently freed packets, kept so that the allocator cannot hand the same
    // address out again while a stale pointer to it may still be completed.
    std::deque<std::unique_ptr<std::byte[]>> quarantine;
};

struct IoState {
    static constexpr size_t kIrpShards = 64;

    mutable PiMutex lock;
    std::map<PDRIVER_OBJECT, std::unique_ptr<detail::DriverObjectState>> drivers;
    std::map<std::string, PDRIVER_OBJECT, NameLess> driverNames;
    // Every device object whose storage is still alive (deleted ones while referenced).
    std::map<PDEVICE_OBJECT, std::unique_ptr<detail::DeviceObjectState>> devices;
    std::map<std::string, PDEVICE_OBJECT, NameLess> deviceNames;
    std::array<IrpShard, kIrpShards> irpShards; // not guarded by `lock`
    std::vector<InterfaceRecord> interfaces;
    uint64_t nextDeviceIdentity = 1;
    // The cancel spin lock: held while a cancel routine is called. Not guarded by `lock`; a
    // kernel spin lock of its own (IoAcquireCancelSpinLock).
    KSPIN_LOCK cancelLock = 0;
    // IoCancelIrp calls under way (atomic): a packet's free waits out the cancel spin lock
    // only while there is one, instead of every free of every device meeting at that lock.
    std::atomic<int> cancelsUnderWay = 0;
};

// --- Helpers shared by the io_*.cpp files (the caller does not hold IoState::lock unless the
// name ends in Locked). ---

// Creates the driver object \Driver\<name>; NULL when that name is in use.
PDRIVER_OBJECT CreateDriverObject(const std::string& name);
// Frees the driver's object extensions and deletes the driver object.
void DeleteDriverObject(PDRIVER_OBJECT driver);
// Names of the driver's device objects that still exist (unnamed ones as "<unnamed>").
std::vector<std::string> DriverDeviceNames(PDRIVER_OBJECT driver);
// Clears DO_DEVICE_INITIALIZING on the devices the driver created during its init routine.
void FinishDriverInitialization(PDRIVER_OBJECT driver);

detail::DeviceObjectState* FindDeviceLocked(IoState& io, PDEVICE_OBJECT device);
// Adds or drops one reference; the storage of a deleted device goes with its last one.
void ReferenceDeviceLocked(IoState& io, PDEVICE_OBJECT device);
void DereferenceDeviceLocked(IoState& io, PDEVICE_OBJECT device);
// A request enters a device its sender holds, or leaves it: the device's counts, without
// IoState::lock. Leaving returns true when it dropped the last reference; the caller then
// calls ReleaseDeviceIfUnreferenced once it holds no lock of the I/O manager's.
void RequestEntersDevice(PDEVICE_OBJECT device);
[[nodiscard]] bool RequestLeavesDevice(PDEVICE_OBJECT device);
// Lets the storage of a deleted device go when nothing references it any more.
void ReleaseDeviceIfUnreferenced(PDEVICE_OBJECT device);
// The shard that keeps the packet's record.
IrpShard& ShardOf(IoState& io, PIRP irp);
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device);

// A request packet the I/O manager owns: `finish` runs when its completion leaves the top of
// the stack and must free the packet (IoFreeIrp). NULL when no packet can be had.
PIRP AllocateOwnedIrp(CCHAR stackSize, std::function<void(PIRP)> finish);

// The device a name resolves to: a device object name or an enabled interface link (then
// the top of the physical device object's stack). Referenced; NULL when unknown.
PDEVICE_OBJECT ReferenceDeviceByName(std::string_view name);
// The security that decides who opens `device`: its own, else its stack's physical device
// object's; nullopt when neither has one.
std::optional<DeviceSecurity> SecurityOf(PDEVICE_OBJECT device);

// True once IoDeleteDevice has run on the device.
bool DeviceIsDeleted(PDEVICE_OBJECT device);

// The live request packets that code `inImage` holds asked for, one line each.
std::vector<std::string> LiveIrpsAllocatedBy(const std::function<bool(const void*)>& inImage);

// Where an object lies for a report: "in the extension of \Device\X of \Driver\Y" when a
// device extension holds it, else empty.
std::string DeviceExtensionHolding(const void* object);

// Returns once no cancel that may have found a packet alive is still in its cancel routine's
// call (the cancel spin lock has been free since); at once when no cancel is under way.
void WaitOutCancels();

// Severity "error" (the two top bits set): no output is copied back for such a status.
inline bool IsErrorStatus(NTSTATUS status) {
    return (ULONG(status) >> 30) == 3;
}

// Pool tags of the I/O manager's own blocks.
inline constexpr ULONG kSystemBufferTag = PoolTag("IoSb");
inline constexpr ULONG kMdlTag = PoolTag("IoMd");
inline constexpr ULONG kInterfaceListTag = PoolTag("IoIl");

} // namespace nt
