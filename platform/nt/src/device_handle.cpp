// Device handles: what a client holds on an open device. Each request goes to the top of the
// device's stack as a packet the I/O manager owns, and the caller waits for it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "io_state.h"

namespace nt {

// The requests of a handle that are in flight. A request leaves the set before its packet is
// freed, and abandon holds the lock while it cancels, so every packet it finds is alive. The
// lock is recursive: a cancel routine may complete its request on the cancelling thread.
struct InFlight {
    std::recursive_mutex lock;
    std::set<PIRP> irps;    // guarded by lock
    bool abandoned = false; // guarded by lock: later requests are sent cancelled
};

// A request its caller may cancel. Bound to the handle's requests in flight when it is sent.
struct RequestCancel::State {
    std::mutex lock;                    // guards inFlight and cancelled
    std::shared_ptr<InFlight> inFlight; // the handle's, once the request is sent
    bool cancelled = false;             // the request goes out cancelled if not yet sent
    PIRP irp = nullptr; // guarded by inFlight->lock: the packet while it is in flight
};

struct DeviceHandle::State {
    PDEVICE_OBJECT device = nullptr; // referenced while the handle is open
    FILE_OBJECT file{};
    std::atomic<bool> open{false};
    bool unseen = false; // made by reference(): no create was sent, so no close goes either
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
};

namespace {

struct PoolFree {
    void operator()(void* block) const { ExFreePool(block); }
};
using PoolBlock = std::unique_ptr<void, PoolFree>;

PoolBlock AllocateBuffer(size_t size) {
    PoolBlock block(size ? ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag) : nullptr);
    if (block)
        std::memset(block.get(), 0, size);
    return block;
}

// What a request ended with; shared with the completing thread, which may still be inside
// KeSetEvent when the waiter goes on.
struct Outcome {
    KEVENT done{};
    IO_STATUS_BLOCK status{};
};

struct DeviceDereference {
    void operator()(DEVICE_OBJECT* device) const { ObDereferenceObject(device); }
};

// Reading and writing the requester's buffers: through its address space when the thread
// serves a client, directly for the platform's own callers.
bool ReadRequester(void* destination, const void* source, size_t length) {
    if (length == 0)
        return true;
    if (!source)
        return false;
    if (const ClientAddressSpace* space = CurrentThreadContext().clientSpace)
        return space->read(reinterpret_cast<uintptr_t>(source), destination, length);
    std::memcpy(destination, source, length);
    return true;
}

bool WriteRequester(void* destination, const void* source, size_t length) {
    if (length == 0)
        return true;
    if (!destination)
        return false;
    if (const ClientAddressSpace* space = CurrentThreadContext().clientSpace)
        return space->write(reinterpret_cast<uintptr_t>(destination), source, length);
    std::memcpy(destination, source, length);
    return true;
}

// Sends one request with major function `major` (its packet filled in by `fill`) to the top of
// the handle's device stack and waits for its completion.
DeviceHandle::Result Send(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major,
                          const std::function<void(PIRP, PIO_STACK_LOCATION)>& fill,
                          const std::shared_ptr<InFlight>& inFlight = nullptr,
                          const std::shared_ptr<RequestCancel::State>& request = nullptr) {
    if (DeviceIsDeleted(device))
        return {STATUS_NO_SUCH_DEVICE, 0};
    std::unique_ptr<DEVICE_OBJECT, DeviceDereference> top(IoGetAttachedDeviceReference(device));
    if (DeviceIsDeleted(top.get()))
        return {STATUS_NO_SUCH_DEVICE, 0};

    auto outcome = std::make_shared<Outcome>();
    KeInitializeEvent(&outcome->done, NotificationEvent, FALSE);
    PIRP irp = AllocateOwnedIrp(top->StackSize, [outcome, inFlight, request](PIRP done) {
        outcome->status = done->IoStatus;
        if (inFlight) {
            std::lock_guard guard(inFlight->lock);
            inFlight->irps.erase(done);
            if (request)
                request->irp = nullptr; // a later packet may get this one's address
        }
        IoFreeIrp(done);
        KeSetEvent(&outcome->done, IO_NO_INCREMENT, FALSE);
    });
    if (!irp)
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    irp->RequestorMode = CurrentThreadContext().requestorMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->FileObject = file;
    if (fill)
        fill(irp, location);
    if (inFlight) {
        std::lock_guard guard(inFlight->lock);
        inFlight->irps.insert(irp);
        bool cancelled = inFlight->abandoned;
        if (request) {
            std::lock_guard bind(request->lock);
            request->inFlight = inFlight;
            request->irp = irp;
            cancelled = cancelled || request->cancelled;
        }
        if (cancelled)
            (void)IoCancelIrp(irp); // no routine yet: the driver finds Irp->Cancel set
    }

    NTSTATUS status = IofCallDriver(top.get(), irp);
    if (status != STATUS_PENDING && !KeReadStateEvent(&outcome->done))
        Violation("dispatch routine returned a final status without completing the request");
    // The client's own wait (user mode): as long as its request takes, which its cancel ends.
    (void)KeWaitForSingleObject(&outcome->done, Executive, UserMode, FALSE, nullptr);
    return {outcome->status.Status, outcome->status.Information};
}

} // namespace

NTSTATUS DeviceHandle::open(std::string_view name, std::unique_ptr<DeviceHandle>& handle) {
    handle.reset();
    PDEVICE_OBJECT device = ReferenceDeviceByName(name);
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The I/O manager checks the caller's token before the driver sees the create.
    if (const auto security = SecurityOf(device);
        security && !security->allows(CurrentToken().get())) {
        ObDereferenceObject(device);
        return STATUS_ACCESS_DENIED;
    }
    auto state = std::make_unique<State>();
    state->device = device;
    state->file.Type = IO_TYPE_FILE;
    state->file.Size = CSHORT(sizeof(FILE_OBJECT));
    state->file.DeviceObject = device;
    Result created = Send(device, &state->file, IRP_MJ_CREATE, nullptr);
    if (!NT_SUCCESS(created.status)) {
        ObDereferenceObject(device);
        return created.status;
    }
    state->open = true;
    // The constructor is private to this factory.
    handle.reset(new DeviceHandle());
    handle->state_ = std::move(state);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceHandle::reference(std::string_view name, std::unique_ptr<DeviceHandle>& handle) {
    handle.reset();
    PDEVICE_OBJECT device = ReferenceDeviceByName(name);
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto state = std::make_unique<State>();
    state->device = device;
    state->file.Type = IO_TYPE_FILE;
    state->file.Size = CSHORT(sizeof(FILE_OBJECT));
    state->file.DeviceObject = device;
    state->open = true;
    state->unseen = true;
    handle.reset(new DeviceHandle());
    handle->state_ = std::move(state);
    return STATUS_SUCCESS;
}

DeviceHandle::~DeviceHandle() {
    if (state_ && state_->open && System::exists())
        (void)close();
}

PDEVICE_OBJECT DeviceHandle::device() const {
    return state_->device;
}

RequestCancel::RequestCancel() : state_(std::make_shared<State>()) {}

RequestCancel::~RequestCancel() = default;

bool RequestCancel::cancel() {
    std::shared_ptr<InFlight> inFlight;
    {
        std::lock_guard guard(state_->lock);
        state_->cancelled = true;
        inFlight = state_->inFlight;
    }
    if (!inFlight)
        return false; // not sent yet: it goes out cancelled
    // Under the handle's lock the packet, if still in flight, cannot be completed and freed.
    std::lock_guard guard(inFlight->lock);
    return state_->irp != nullptr && IoCancelIrp(state_->irp);
}

DeviceHandle::Result DeviceHandle::control(ULONG code, const void* input, ULONG inputLength,
                                           void* output, ULONG outputLength,
                                           RequestCancel* cancel) {
    if (!state_->open)
        return {STATUS_INVALID_HANDLE, 0};
    ULONG method = METHOD_FROM_CTL_CODE(code);
    PoolBlock systemBuffer;
    PoolBlock directBuffer; // what the MDL describes for the direct methods
    PoolBlock mdl;

    if (method == METHOD_BUFFERED) {
        size_t size = std::max(inputLength, outputLength);
        systemBuffer = AllocateBuffer(size);
        if (size && !systemBuffer)
            return {STATUS_INSUFFICIENT_RESOURCES, 0};
        if (!ReadRequester(systemBuffer.get(), input, inputLength))
            return {STATUS_ACCESS_VIOLATION, 0};
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        systemBuffer = AllocateBuffer(inputLength);
        directBuffer = AllocateBuffer(outputLength);
        if ((inputLength && !systemBuffer) || (outputLength && !directBuffer))
            return {STATUS_INSUFFICIENT_RESOURCES, 0};
        if (!ReadRequester(systemBuffer.get(), input, inputLength))
            return {STATUS_ACCESS_VIOLATION, 0};
        // METHOD_IN_DIRECT: the "output" buffer carries data to the device.
        if (method == METHOD_IN_DIRECT && !ReadRequester(directBuffer.get(), output, outputLength))
            return {STATUS_ACCESS_VIOLATION, 0};
        if (outputLength) {
            mdl.reset(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
            if (!mdl)
                return {STATUS_INSUFFICIENT_RESOURCES, 0};
            *static_cast<PMDL>(mdl.get()) = MDL{nullptr, directBuffer.get(), outputLength};
        }
    }

    Result result = Send(
        state_->device, &state_->file, IRP_MJ_DEVICE_CONTROL,
        [&](PIRP irp, PIO_STACK_LOCATION location) {
            irp->AssociatedIrp.SystemBuffer = systemBuffer.get();
            irp->MdlAddress = static_cast<PMDL>(mdl.get());
            irp->UserBuffer = output;
            auto& parameters = location->Parameters.DeviceIoControl;
            parameters.OutputBufferLength = outputLength;
            parameters.InputBufferLength = inputLength;
            parameters.IoControlCode = code;
            if (method == METHOD_NEITHER)
                parameters.Type3InputBuffer = const_cast<void*>(input);
        },
        state_->inFlight, cancel != nullptr ? cancel->state_ : nullptr);

    const void* back = method == METHOD_BUFFERED     ? systemBuffer.get()
                       : method == METHOD_OUT_DIRECT ? directBuffer.get()
                                                     : nullptr;
    if (back && output && !IsErrorStatus(result.status)) {
        size_t length = std::min<ULONG_PTR>(result.information, outputLength);
        if (!WriteRequester(output, back, length))
            result.status = STATUS_ACCESS_VIOLATION;
    }
    return result;
}

size_t DeviceHandle::abandon() {
    InFlight& inFlight = *state_->inFlight;
    std::lock_guard guard(inFlight.lock);
    inFlight.abandoned = true;
    const std::vector<PIRP> irps(inFlight.irps.begin(), inFlight.irps.end());
    size_t cancelled = 0;
    for (PIRP irp : irps)
        if (inFlight.irps.count(irp) != 0) // not completed by an earlier cancel meanwhile
            cancelled += IoCancelIrp(irp) ? 1 : 0;
    return cancelled;
}

NTSTATUS DeviceHandle::close() {
    if (!state_->open.exchange(false))
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    // A deleted device gets no more requests; its handle closes all the same.
    if (!state_->unseen && !DeviceIsDeleted(state_->device)) {
        Result cleanup = Send(state_->device, &state_->file, IRP_MJ_CLEANUP, nullptr);
        Result closed = Send(state_->device, &state_->file, IRP_MJ_CLOSE, nullptr);
        status = !NT_SUCCESS(cleanup.status) && cleanup.status != STATUS_NO_SUCH_DEVICE
                     ? cleanup.status
                 : closed.status == STATUS_NO_SUCH_DEVICE ? STATUS_SUCCESS
                                                          : closed.status;
    }
    ObDereferenceObject(state_->device);
    return status;
}

} // namespace nt
