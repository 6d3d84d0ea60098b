// Driver and device objects, device stacks, object references and the object namespace.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "io_state.h"
#include "low_resources.h"
#include "nt/request_drain.h"
#include "se_token_object.h"
#include "thread_state.h"

using namespace nt;

namespace nt {

// Both characters are folded with tolower before comparing, so two names that differ only in case
// sort as equal. The cast to UCHAR is needed because tolower is undefined for a negative char,
// which bytes above 0x7F can be.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(UCHAR(x)) < std::tolower(UCHAR(y));
    });
}

// Two names are equal when neither sorts before the other, so equality here cannot drift from the
// ordering of NameLess. "\Device\Disk" equals "\DEVICE\disk"; the size check settles names of
// different length without comparing characters.
bool NamesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !NameLess{}(a, b) && !NameLess{}(b, a);
}

StatePtr<IoState> MakeIoState() {
    // The state leaves make_unique as a raw pointer because StatePtr frees it through StateDeleter
    // rather than the default deleter.
    return StatePtr<IoState>(std::make_unique<IoState>().release());
}

template <>
void StateDeleter<IoState>::operator()(IoState* state) const {
    // The local unique_ptr deletes the state when it goes out of scope, and does nothing for null.
    // This has to be compiled where IoState is a complete type.
    std::unique_ptr<IoState> owned(state);
}

namespace {

const std::string kDriverPrefix = "\\Driver\\";
const std::string kServicesPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// The target borrows the characters of `storage`, so the string must outlive it and must not be
// changed afterwards. Lengths are in bytes and leave out the terminator: "\Driver\abc" has 11
// characters and gives 22. They must fit a USHORT, so 32767 characters is the limit.
void SetUnicode(UNICODE_STRING& target, std::u16string& storage) {
    target.Buffer = storage.data();
    target.Length = USHORT(storage.size() * sizeof(char16_t));
    target.MaximumLength = target.Length;
}

// Searches by address alone, so `driver` is not read and may be stale. The caller holds io.lock,
// and the result is good only while nothing can delete the driver.
detail::DriverObjectState* FindDriverLocked(IoState& io, PDRIVER_OBJECT driver) {
    auto it = io.drivers.find(driver);
    return it == io.drivers.end() ? nullptr : it->second.get();
}

// Drops the links other devices of the stack hold to a device whose storage goes.
void UnlinkFromStackLocked(IoState& io, detail::DeviceObjectState& state) {
    // Each neighbour's link is cleared only if it still points at this device. The gap is not
    // closed: with B on A and C on B, removing B leaves A with nothing above it and C attached to
    // nothing.
    if (state.attachedTo) {
        if (state.attachedTo->AttachedDevice == &state.object)
            state.attachedTo->AttachedDevice = nullptr;
        state.attachedTo = nullptr;
    }
    if (PDEVICE_OBJECT upper = state.object.AttachedDevice) {
        if (auto* upperState = FindDeviceLocked(io, upper);
            upperState && upperState->attachedTo == &state.object)
            upperState->attachedTo = nullptr;
        state.object.AttachedDevice = nullptr;
    }
}

// A null driver means DeleteDriverObject has already cut the device loose, so there is no list to
// search. Otherwise the caller holds io.lock, which guards the list.
void UnlinkFromDriverLocked(PDEVICE_OBJECT device) {
    PDRIVER_OBJECT driver = device->DriverObject;
    if (!driver)
        return;
    // `link` is the address of the pointer that leads to the current device, so removing the head
    // of the list and removing a later entry are the same assignment.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    device->NextDevice = nullptr;
}

} // namespace

// --- Driver objects --------------------------------------------------------------------------

PDRIVER_OBJECT CreateDriverObject(const std::string& name) {
    IoState& io = Io();
    // The object, its extension and the strings they point into live in one heap block. Moving the
    // unique_ptr into the table later does not move that block, so the pointers set up here stay
    // valid.
    auto state = std::make_unique<detail::DriverObjectState>();
    state->name = kDriverPrefix + name;
    state->nameUtf16 = ToUtf16(state->name);
    state->serviceKey = ToUtf16(name);
    DRIVER_OBJECT& object = state->object;
    object.Type = IO_TYPE_DRIVER;
    object.Size = CSHORT(sizeof(DRIVER_OBJECT));
    object.DriverExtension = &state->extension;
    SetUnicode(object.DriverName, state->nameUtf16);
    object.Platform = state.get();
    state->extension.DriverObject = &object;
    SetUnicode(state->extension.ServiceKeyName, state->serviceKey);

    std::lock_guard guard(io.lock);
    // On a name already taken, null is returned and the unregistered state is freed by its
    // unique_ptr.
    if (io.driverNames.contains(state->name))
        return nullptr;
    // The name has to be recorded before the next line moves `state` away.
    io.driverNames.emplace(state->name, &object);
    io.drivers.emplace(&object, std::move(state));
    return &object;
}

// Unhooks the driver under the lock, but frees its memory after the lock is released. An address
// not in the table is ignored without being read, so a repeated call does nothing.
void DeleteDriverObject(PDRIVER_OBJECT driver) {
    IoState& io = Io();
    std::unique_ptr<detail::DriverObjectState> state;
    {
        std::lock_guard guard(io.lock);
        auto it = io.drivers.find(driver);
        if (it == io.drivers.end())
            return;
        // Taking ownership first keeps `state->name` alive for the erase from driverNames below.
        state = std::move(it->second);
        io.drivers.erase(it);
        io.driverNames.erase(state->name);
        // Devices left behind (already reported by the caller) no longer point at it.
        for (auto& [device, deviceState] : io.devices)
            if (device->DriverObject == driver)
                device->DriverObject = nullptr;
    }
    // These blocks came from IoAllocateDriverObjectExtension and belong to the driver object, so
    // clients do not free them.
    for (auto& [id, block] : state->clientExtensions)
        ExFreePool(block);
}

// Lists newest devices first, because IoCreateDevice puts each one at the head of the list. The
// driver is read without a lookup, so it must still exist.
std::vector<std::string> DriverDeviceNames(PDRIVER_OBJECT driver) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    std::vector<std::string> names;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        auto* state = FindDeviceLocked(io, device);
        names.push_back(state && !state->name.empty() ? state->name : "<unnamed>");
    }
    return names;
}

// Covers the devices on the list at this moment. One created later keeps the flag IoCreateDevice
// gave it until something else clears it.
void FinishDriverInitialization(PDRIVER_OBJECT driver) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice)
        device->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Creates the driver object, runs its init routine and then marks its devices ready. A failing
// init is only printed: the driver object stays registered and the destructor still tears it down.
BuiltinDriver::BuiltinDriver(const std::string& name, PDRIVER_INITIALIZE init) {
    driver_ = CreateDriverObject(name);
    // With driver_ left null, the destructor has nothing to undo, and the driver that already
    // holds the name is not touched.
    if (!driver_) {
        Violation("builtin driver \\Driver\\" + name + " created twice");
        return;
    }
    driver_->DriverInit = init;
    if (init) {
        std::u16string path = ToUtf16(kServicesPath + name);
        UNICODE_STRING registryPath;
        // registryPath points into the local `path`, so an init routine that wants the path later
        // must copy the characters.
        SetUnicode(registryPath, path);
        NTSTATUS status = init(driver_, &registryPath);
        if (!NT_SUCCESS(status))
            DbgPrint("IO: builtin driver %s init failed 0x%08X\n", name.c_str(), ULONG(status));
    }
    FinishDriverInitialization(driver_);
}

// Runs the unload routine, reports devices it left behind, then deletes the driver object. Nothing
// happens if creation failed or the System is already gone.
BuiltinDriver::~BuiltinDriver() {
    if (!driver_ || !System::exists())
        return;
    {
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        // The driver object may have been deleted by another route, in which case driver_ dangles
        // and must not be read below.
        if (!FindDriverLocked(io, driver_))
            return;
    }
    // Called with io.lock released, since an unload routine normally calls IoDeleteDevice, which
    // takes that lock itself.
    if (driver_->DriverUnload)
        driver_->DriverUnload(driver_);
    auto remaining = DriverDeviceNames(driver_);
    if (!remaining.empty()) {
        std::string list;
        for (const auto& name : remaining)
            list += " " + name;
        // The name is read from the driver object, so the report must come before the deletion.
        // Leftover devices do not stop the deletion; their DriverObject becomes null.
        Violation(ToUtf8(driver_->DriverName) + " deleted with device objects remaining:" + list);
    }
    DeleteDriverObject(driver_);
}

} // namespace nt

// Registers a zeroed block under a client's address, one per client and driver. The table is
// checked twice, because the lock is released while the block is allocated.
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                         PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize,
                                         PVOID* DriverObjectExtension) {
    *DriverObjectExtension = nullptr;
    // Lets a simulated shortage fail the call before anything has been changed.
    if (ShouldFailCall(FailableCall::DriverExtension, 0, __builtin_return_address(0)))
        return STATUS_INSUFFICIENT_RESOURCES;
    IoState& io = Io();
    {
        std::lock_guard guard(io.lock);
        auto* state = FindDriverLocked(io, DriverObject);
        if (!state)
            return STATUS_INVALID_PARAMETER;
        for (auto& [id, block] : state->clientExtensions)
            if (id == ClientIdentificationAddress)
                return STATUS_OBJECT_NAME_COLLISION;
    }
    // A request for 0 bytes still allocates 1, so the client gets a block of its own to look up.
    // The memset below uses the size asked for and so clears nothing in that case.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, std::max<ULONG>(DriverObjectExtensionSize, 1),
                                        kDriverExtensionTag);
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, DriverObjectExtensionSize);
    {
        std::lock_guard guard(io.lock);
        auto* state = FindDriverLocked(io, DriverObject);
        // The first check no longer counts once the lock was released, so both the driver and the
        // client are looked up again before the block is stored.
        bool taken = state && std::any_of(state->clientExtensions.begin(),
                                          state->clientExtensions.end(), [&](const auto& entry) {
                                              return entry.first == ClientIdentificationAddress;
                                          });
        if (state && !taken) {
            // From here the driver object owns the block, and DeleteDriverObject frees it.
            state->clientExtensions.emplace_back(ClientIdentificationAddress, block);
            *DriverObjectExtension = block;
            return STATUS_SUCCESS;
        }
    }
    // Another thread registered the same client meanwhile.
    ExFreePool(block);
    return STATUS_OBJECT_NAME_COLLISION;
}

// Null stands for an unknown driver as well as for a client that registered nothing. The block
// stays valid until the driver object is deleted, not just while the lock is held.
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    auto* state = FindDriverLocked(io, DriverObject);
    if (!state)
        return nullptr;
    for (auto& [id, block] : state->clientExtensions)
        if (id == ClientIdentificationAddress)
            return block;
    return nullptr;
}

// --- Device objects --------------------------------------------------------------------------

namespace nt {

// The caller holds io.lock. A deleted device is still found here while references keep its
// storage, so callers that need a live one must also test `deleted`.
detail::DeviceObjectState* FindDeviceLocked(IoState& io, PDEVICE_OBJECT device) {
    auto it = io.devices.find(device);
    return it == io.devices.end() ? nullptr : it->second.get();
}

void ReferenceDeviceLocked(IoState& io, PDEVICE_OBJECT device) {
    if (auto* state = FindDeviceLocked(io, device))
        ++state->references;
}

namespace {

// Lets the storage of a deleted device go once nothing references it.
void ReleaseIfUnreferencedLocked(IoState& io,
                                 std::map<PDEVICE_OBJECT,
                                          std::unique_ptr<detail::DeviceObjectState>>::iterator it) {
    detail::DeviceObjectState& state = *it->second;
    // Both conditions are needed: a device without references that was not deleted stays, and a
    // deleted one stays until its last reference goes.
    if (state.references > 0 || !state.deleted)
        return;
    // Neighbours in the stack hold raw pointers to this device, so they are cleared before the
    // erase frees it. `state` dangles after the erase.
    UnlinkFromStackLocked(io, state);
    io.devices.erase(it);
}

} // namespace

// May free the device, so callers must not use the device or its state afterwards unless they hold
// another reference.
void DereferenceDeviceLocked(IoState& io, PDEVICE_OBJECT device) {
    auto it = io.devices.find(device);
    if (it == io.devices.end())
        return;
    --it->second->references;
    ReleaseIfUnreferencedLocked(io, it);
}

// Works through the device's Platform pointer without taking io.lock, so the caller must already
// know that the device exists. The added reference keeps the storage while the request is inside,
// even if the device is deleted meanwhile.
void RequestEntersDevice(PDEVICE_OBJECT device) {
    if (detail::DeviceObjectState* state = device->Platform) {
        ++state->requestsInside;
        ++state->references;
    }
}

// Returns true when the last reference went. Nothing is freed here; the caller must follow up with
// ReleaseDeviceIfUnreferenced. For a device deleted with one request inside and no other
// references, that request's leaving takes the count from 1 to 0 and gives true.
bool RequestLeavesDevice(PDEVICE_OBJECT device) {
    detail::DeviceObjectState* state = device->Platform;
    if (state == nullptr)
        return false;
    // requestsInside goes down first, while this request's reference still protects the state.
    --state->requestsInside;
    // Past this the storage may go at once: `state` is not touched again.
    return --state->references == 0;
}

void ReleaseDeviceIfUnreferenced(PDEVICE_OBJECT device) {
    // Found again by address: whoever took or dropped a reference meanwhile decides.
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    if (auto it = io.devices.find(device); it != io.devices.end())
        ReleaseIfUnreferencedLocked(io, it);
}

// The caller holds io.lock. A device with nothing attached is its own top; with B on A and C on B,
// starting from A gives C.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device) {
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// An address not in the table counts as deleted. The pointer is only compared, so it may be stale.
bool DeviceIsDeleted(PDEVICE_OBJECT device) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    auto* state = FindDeviceLocked(io, device);
    return !state || state->deleted;
}

// Finds the device whose extension contains the address and describes it for a message. The result
// is empty if no extension contains it.
std::string DeviceExtensionHolding(const void* object) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    const auto* at = static_cast<const char*>(object);
    for (const auto& [device, state] : io.devices) {
        const auto* begin = reinterpret_cast<const char*>(state->extension.data());
        // The end is exclusive and counts whole chunks, so it includes the padding added by
        // rounding up in IoCreateDevice. An extension of no chunks has begin equal to end and
        // matches nothing.
        const auto* end = begin + state->extension.size() * sizeof(detail::ExtensionChunk);
        if (at < begin || at >= end)
            continue;
        const std::string name = state->name.empty() ? "an unnamed device" : state->name;
        const std::string driver = device->DriverObject != nullptr
                                       ? ToUtf8(device->DriverObject->DriverName)
                                       : std::string("no driver");
        return "in the extension of " + name + " of " + driver;
    }
    return {};
}

} // namespace nt

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = nullptr;
    if (ShouldFailCall(FailableCall::Device, kDeviceObjectTag, __builtin_return_address(0)))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Everything is prepared before the lock is taken. A failure further down simply lets the
    // unique_ptr free it, with nothing registered.
    auto state = std::make_unique<detail::DeviceObjectState>();
    // Rounds up to units of 16 bytes: 20 gives (20 + 15) / 16 = 2 chunks, and 0 gives none.
    // Widening to size_t first keeps the addition from wrapping for sizes near the top of ULONG.
    state->extension.resize((size_t(DeviceExtensionSize) + 15) / 16);
    if (DeviceName && DeviceName->Length > 0)
        state->name = ToUtf8(*DeviceName);

    DEVICE_OBJECT& object = state->object;
    object.Type = IO_TYPE_DEVICE;
    // Size is a USHORT, so a large extension is capped at 0xFFFF instead of wrapping to a small
    // number.
    object.Size = USHORT(std::min<size_t>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize, 0xFFFF));
    object.DriverObject = DriverObject;
    // FinishDriverInitialization clears this for devices made during a builtin driver's init.
    object.Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive)
        object.Flags |= DO_EXCLUSIVE;
    if (!state->name.empty())
        object.Flags |= DO_DEVICE_HAS_NAME;
    object.Characteristics = DeviceCharacteristics;
    object.DeviceExtension = DeviceExtensionSize ? state->extension.data() : nullptr;
    object.DeviceType = DeviceType;
    object.StackSize = 1;
    object.Platform = state.get();

    IoState& io = Io();
    std::lock_guard guard(io.lock);
    // The driver must be known before its device list is read and changed below.
    if (!FindDriverLocked(io, DriverObject))
        return STATUS_INVALID_PARAMETER;
    if (!state->name.empty()) {
        // The last check that can refuse the device; from here on the name, the driver's list and
        // the table are all updated under the same hold of the lock.
        if (io.deviceNames.contains(state->name))
            return STATUS_OBJECT_NAME_COLLISION;
        io.deviceNames.emplace(state->name, &object);
    }
    // Addresses can be reused after a device is freed; the running number tells the new device
    // from the old one.
    state->identity = io.nextDeviceIdentity++;
    object.NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = &object;
    // `object` lives inside the heap block whose ownership moves here, so its address does not
    // change.
    io.devices.emplace(&object, std::move(state));
    *DeviceObject = &object;
    return STATUS_SUCCESS;
}

// An unknown address gives 0. A deleted device still reports its number while references keep its
// storage.
ULONGLONG IoGetDeviceObjectIdentity(PDEVICE_OBJECT DeviceObject) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    const detail::DeviceObjectState* state = FindDeviceLocked(io, DeviceObject);
    return state ? state->identity : 0;
}

namespace {

// Takes the device out of the namespace, its driver's list and the interfaces. io.lock held.
void DeleteDeviceLocked(IoState& io, detail::DeviceObjectState& state, PDEVICE_OBJECT device) {
    // Must be set before the dereference at the end, which frees only devices marked deleted. The
    // name is given up at once, so a new device can use it while the old storage lives on. Stack
    // links stay until that storage goes.
    state.deleted = true;
    if (!state.name.empty())
        io.deviceNames.erase(state.name);
    UnlinkFromDriverLocked(device);
    std::erase_if(io.interfaces,
                  [&](const InterfaceRecord& record) { return record.pdo == device; });
    // Comes last because it may free both `state` and `device`.
    DereferenceDeviceLocked(io, device);
}

} // namespace

// A second deletion is reported and ignored. Deletion with requests inside is reported but still
// carried out; the references those requests hold keep the storage until they leave.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    IoState& io = Io();
    std::string problem;
    {
        std::lock_guard guard(io.lock);
        auto* state = FindDeviceLocked(io, DeviceObject);
        if (!state || state->deleted)
            problem = "device object deleted twice";
        else if (state->requestsInside > 0)
            problem = "device deleted with requests outstanding: " +
                      (state->name.empty() ? std::string("<unnamed>") : state->name) + " (" +
                      std::to_string(state->requestsInside.load()) + " inside)";
    }
    // Reported only after the lock is released, which is why the text was built as a copy under
    // it.
    if (!problem.empty()) {
        Violation(problem);
        if (problem == "device object deleted twice")
            return;
    }
    std::lock_guard guard(io.lock);
    // The lock was released for the report, so another thread may have deleted the device since;
    // the earlier lookup cannot be reused.
    auto* state = FindDeviceLocked(io, DeviceObject);
    if (!state || state->deleted)
        return;
    DeleteDeviceLocked(io, *state, DeviceObject);
}

namespace nt {

// Waits up to `bound` for the requests inside to leave, then deletes the device. After the
// deadline it goes through IoDeleteDevice anyway, so the device is deleted either way.
void DeleteDeviceOnceLeft(PDEVICE_OBJECT device, std::chrono::milliseconds bound) {
    IoState& io = Io();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            // Checked and deleted under one hold of the lock: a request sent after this finds
            // the device deleted instead of entering it.
            std::lock_guard guard(io.lock);
            auto* state = FindDeviceLocked(io, device);
            // Tested before the deadline, so even a bound of 0 gets one attempt at a quiet
            // deletion.
            if (state != nullptr && !state->deleted && state->requestsInside == 0) {
                DeleteDeviceLocked(io, *state, device);
                return;
            }
            if (state == nullptr || state->deleted || std::chrono::steady_clock::now() >= deadline)
                break;
        }
        // Only completions are left to run, and they take no waits: a short poll is enough.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    IoDeleteDevice(device); // reports what is still inside, or a second deletion
}

} // namespace nt

// Attaches to the top of the target's stack, not to the target itself, and returns the device it
// landed on. With A alone, attaching B to A returns A and gives B a StackSize of 2; attaching C to
// A then returns B and gives C 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    auto* source = FindDeviceLocked(io, SourceDevice);
    auto* target = FindDeviceLocked(io, TargetDevice);
    // A source that already sits on another device is refused, since attachedTo can record just
    // one lower device.
    if (!source || !target || source->deleted || source->attachedTo)
        return nullptr;
    PDEVICE_OBJECT top = TopOfStackLocked(TargetDevice);
    auto* topState = FindDeviceLocked(io, top);
    // The comparison with SourceDevice refuses, among others, attaching a lone device to itself,
    // which would make TopOfStackLocked loop forever.
    if (!topState || topState->deleted || top == SourceDevice)
        return nullptr;
    // The two links mirror each other and must change together; UnlinkFromStackLocked and
    // IoDetachDevice rely on both.
    top->AttachedDevice = SourceDevice;
    source->attachedTo = top;
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement =
        std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

// Takes the lower device and cuts off what is above it. With B on A and C on B, detaching at A
// leaves C still on B. The StackSize of the upper devices is not recalculated.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper)
        return;
    if (auto* upperState = FindDeviceLocked(io, upper))
        upperState->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// No reference is taken, so the result may be freed once the lock is released. Callers that keep
// it need IoGetAttachedDeviceReference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    return TopOfStackLocked(DeviceObject);
}

// The top is found and referenced under one hold of the lock, so it cannot be freed in between.
// The caller gives the reference back with ObfDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    PDEVICE_OBJECT top = TopOfStackLocked(DeviceObject);
    ReferenceDeviceLocked(io, top);
    return top;
}

namespace nt {

// --- Object references -----------------------------------------------------------------------

namespace {

// Relies on the object beginning with its type field and being readable for that many bytes.
// Copying the bytes avoids reading through a pointer of the wrong type.
CSHORT ObjectType(PVOID object) {
    CSHORT type;
    std::memcpy(&type, object, sizeof(type));
    return type;
}

} // namespace

} // namespace nt

// Picks the counter by kind of object and returns the new count. An unknown type, or a device
// address missing from the table, is reported and gives 0.
LONG_PTR ObfReferenceObject(PVOID Object) {
    // Tokens are known by address, before any memory is read.
    if (TokenObject* token = AsToken(Object))
        return ReferenceToken(token);
    CSHORT type = ObjectType(Object);
    if (type == DISPATCHER_TYPE_THREAD)
        return ReferenceThread(static_cast<PKTHREAD>(Object), __builtin_return_address(0));
    if (type == IO_TYPE_DEVICE) {
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        if (auto* state = FindDeviceLocked(io, static_cast<PDEVICE_OBJECT>(Object)))
            return ++state->references;
    }
    Violation("reference taken on an object the platform does not know");
    return 0;
}

// Mirrors ObfReferenceObject and returns the count that is left. Dropping the last reference of a
// deleted device frees it.
LONG_PTR ObfDereferenceObject(PVOID Object) {
    if (TokenObject* token = AsToken(Object))
        return DereferenceToken(token);
    CSHORT type = ObjectType(Object);
    if (type == DISPATCHER_TYPE_THREAD)
        return DereferenceThread(static_cast<PKTHREAD>(Object), __builtin_return_address(0));
    if (type == IO_TYPE_DEVICE) {
        IoState& io = Io();
        std::string problem;
        {
            std::lock_guard guard(io.lock);
            auto device = static_cast<PDEVICE_OBJECT>(Object);
            auto* state = FindDeviceLocked(io, device);
            // A device that is not deleted must keep its last reference, which is for
            // IoDeleteDevice to drop. With 2 references the call leaves 1; with 1 it is reported
            // as one release too many.
            if (state && (state->references > 1 || state->deleted)) {
                // Worked out beforehand, because the next call may free `state`.
                LONG_PTR left = state->references - 1;
                DereferenceDeviceLocked(io, device);
                return left;
            }
            if (state)
                problem = "device object " + state->name + " dereferenced more than referenced";
        }
        if (!problem.empty()) {
            Violation(problem);
            return 0;
        }
    }
    Violation("reference released on an object the platform does not know");
    return 0;
}

namespace nt {

// --- The namespace, as the platform's users see it --------------------------------------------

PDEVICE_OBJECT System::findDevice(std::string_view name) const {
    // Uses the state of this System object rather than Io(). The device comes back without a
    // reference, so the caller must know it stays alive.
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    auto it = io.deviceNames.find(name);
    return it == io.deviceNames.end() ? nullptr : it->second;
}

// Returns copies of the names, so the list stays usable after devices come and go.
std::vector<std::string> System::deviceNames() const {
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    std::vector<std::string> names;
    for (const auto& [name, device] : io.deviceNames)
        names.push_back(name);
    return names;
}

// Tries device names first, then the links of enabled interfaces. The reference is taken under the
// same lock as the lookup, and the caller must release it. Null means that neither matched, and no
// reference was taken.
PDEVICE_OBJECT ReferenceDeviceByName(std::string_view name) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    if (auto it = io.deviceNames.find(name); it != io.deviceNames.end()) {
        ReferenceDeviceLocked(io, it->second);
        return it->second;
    }
    for (const auto& record : io.interfaces) {
        if (record.enabled && NamesEqual(record.link, name)) {
            // A link leads to the top of the stack above its device, whereas a device name above
            // gives the named device itself. record.pdo can be followed here because
            // DeleteDeviceLocked removes the records of a deleted device.
            PDEVICE_OBJECT top = TopOfStackLocked(record.pdo);
            ReferenceDeviceLocked(io, top);
            return top;
        }
    }
    return nullptr;
}

} // namespace nt
