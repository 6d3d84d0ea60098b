// Request packets: allocation, calling a driver, completion up the stack, built device-control
// requests, the device queue, and the verifier's view of packets.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "io_state.h"
#include "low_resources.h"

using namespace nt;

namespace nt {

namespace {

// How many freed packets of a shard keep their storage out of the allocator's reach.
constexpr size_t kQuarantinePerShard = 4;

// The stack locations follow the packet header in the same block. Location numbers start at 1, so
// location n is StackBase(irp)[n - 1], and StackBase(irp) + StackCount is one past the last.
PIO_STACK_LOCATION StackBase(PIRP irp) {
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// The caller holds the shard's lock. The packet's address serves only as a key and is not read
// through, so a stale pointer just finds nothing. The map owns the record, so the result is good
// only while the lock is held.
detail::IrpState* FindIrpLocked(IrpShard& shard, PIRP irp) {
    auto it = shard.irps.find(irp);
    return it == shard.irps.end() ? nullptr : it->second.get();
}

// Devices whose last reference a request dropped as it left them: their storage is let go
// after the shard's lock (which is never held while IoState::lock is taken). Seldom any.
using LeftForGood = std::vector<PDEVICE_OBJECT>;

// The request leaves every device it entered at `location` or below.
void LeaveDevicesLocked(detail::IrpState& state, CHAR location, LeftForGood& forGood) {
    // Locations count down as a request goes down. With devices entered at 3, 2 and 1, leaving
    // location 2 drops the entries for 2 and 1 and keeps the one for 3.
    std::erase_if(state.inside, [&](const detail::IrpState::Entry& entry) {
        if (entry.location > location)
            return false;
        if (RequestLeavesDevice(entry.device))
            forGood.push_back(entry.device);
        return true;
    });
}

void ReleaseDevices(const LeftForGood& forGood) {
    for (PDEVICE_OBJECT device : forGood)
        ReleaseDeviceIfUnreferenced(device);
}

std::string CallName(const detail::IrpState::Call& call) {
    return "the dispatch routine of " + call.driver + " for major function " +
           std::to_string(call.major);
}

std::string HexStatus(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
    return text;
}

// The routine's return agrees with how it left the request: STATUS_PENDING exactly when it
// marked the request pending, and otherwise the status it completed the request with.
std::string CheckCallLocked(const detail::IrpState::Call& call) {
    // The caller holds the shard's lock and has made sure that the routine has returned and the
    // completion has left its location; before that, `returned` may be empty and the other fields
    // hold defaults.
    const NTSTATUS returned = *call.returned;
    if (returned == STATUS_PENDING && !call.markedPending)
        return CallName(call) + " returned STATUS_PENDING without IoMarkIrpPending";
    if (returned != STATUS_PENDING && call.markedPending)
        return CallName(call) + " marked the request pending but returned " + HexStatus(returned);
    if (returned != STATUS_PENDING && returned != call.completedStatus)
        return CallName(call) + " returned " + HexStatus(returned) +
               " but completed the request with " + HexStatus(call.completedStatus);
    return "";
}

// The completion leaves a stack location: notes how, and checks against what the routine
// returned when it has returned already.
std::string LeaveCallLocked(detail::IrpState& state, CHAR location, UCHAR control,
                            NTSTATUS status) {
    // A location that no recorded call entered has nothing to compare.
    auto it = state.calls.find(location);
    if (it == state.calls.end())
        return "";
    // Taken out of the map so that a packet sent through this location again starts a new record.
    // IofCallDriver shares ownership of this one while its routine is still running.
    std::shared_ptr<detail::IrpState::Call> call = std::move(it->second);
    state.calls.erase(it);
    call->completed = true;
    // The control byte comes as an argument because the completion walk has already cleared it in
    // the packet.
    call->markedPending = (control & SL_PENDING_RETURNED) != 0;
    call->completedStatus = status;
    return call->returned ? CheckCallLocked(*call) : "";
}

bool ShouldInvoke(PIRP irp, UCHAR control) {
    // The status is read afresh at each location, so a completion routine that changes it also
    // changes which routines above it run. The cancel flag adds to the other two: a successful
    // request with only SL_INVOKE_ON_CANCEL set calls the routine only if Cancel is set.
    NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
           // A cancel may come from another thread at any time.
           (std::atomic_ref<BOOLEAN>(irp->Cancel).load() && (control & SL_INVOKE_ON_CANCEL));
}

} // namespace

// The shard depends on the address alone, so it can be found without a lock and is the same for
// the packet's whole life. The shift leaves the top six bits of the product, 0 to 63, which
// matches the 64 shards.
IrpShard& ShardOf(IoState& io, PIRP irp) {
    // Packets come from the heap 16-byte aligned; a multiplicative hash spreads the rest.
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(irp) >> 4) * 0x9E3779B97F4A7C15ull;
    return io.irpShards[size_t(key >> 58) % IoState::kIrpShards];
}

} // namespace nt

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (ShouldFailCall(FailableCall::Irp, kIrpTag, __builtin_return_address(0)))
        return nullptr;
    // A negative stack size counts as zero: the packet then has a header and no location, and
    // IofCallDriver refuses it.
    int count = std::max<int>(StackSize, 0);
    auto state = std::make_unique<detail::IrpState>();
    state->size = sizeof(IRP) + size_t(count) * sizeof(IO_STACK_LOCATION);
    state->storage = std::make_unique<std::byte[]>(state->size); // zeroed
    auto irp = reinterpret_cast<PIRP>(state->storage.get());
    irp->Type = IO_TYPE_IRP;
    irp->Size = USHORT(state->size);
    irp->StackCount = CHAR(count);
    // The packet starts one above its highest location, which means no driver has it yet. With two
    // locations CurrentLocation is 3; two calls to IofCallDriver bring it to 1, and a third is
    // refused.
    irp->CurrentLocation = CHAR(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackBase(irp) + count;
    // A plain pointer to the record that the shard's map is about to own. Moving the unique_ptr
    // does not move the record, so the pointer holds until IoFreeIrp takes the record away.
    irp->Platform = state.get();
    // The return address has to be read in this function itself; a helper would see an address in
    // here instead of the caller's.
    state->allocatedBy = __builtin_return_address(0);

    IrpShard& shard = ShardOf(Io(), irp);
    std::lock_guard guard(shard.lock);
    // Entered last, so that whoever walks the shard finds the packet fully set up.
    shard.irps.emplace(irp, std::move(state));
    return irp;
}

namespace nt {

PIRP AllocateOwnedIrp(CCHAR stackSize, std::function<void(PIRP)> finish) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp) {
        // A set `finish` is what marks the packet as owned: IoReuseIrp refuses it, and
        // IofCompleteRequest runs it at the top of the stack. When no packet could be had,
        // `finish` is dropped unrun, and the caller must release whatever it would have released.
        irp->Platform->finish = std::move(finish);
        irp->Tail.Overlay.Thread = KeGetCurrentThread();
    }
    return irp;
}

} // namespace nt

void IoFreeIrp(PIRP Irp) {
    IrpShard& shard = ShardOf(Io(), Irp);
    // What the packet's record and the quarantine let go is freed after the lock: the record
    // holds a call's record per stack location.
    std::unique_ptr<detail::IrpState> gone;
    std::unique_ptr<std::byte[]> oldest;
    LeftForGood forGood;
    {
        std::lock_guard guard(shard.lock);
        auto it = shard.irps.find(Irp);
        if (it != shard.irps.end()) {
            // From here on lookups of this address fail, which is how a second free, a late
            // completion or a late send is noticed. The record itself lives on in `gone` until the
            // function returns.
            gone = std::move(it->second);
            shard.irps.erase(it);
            // 127 is the largest location number a CHAR can hold, so every device still entered is
            // left, also when the packet is freed without having been completed.
            LeaveDevicesLocked(*gone, CHAR(127), forGood);
            shard.quarantine.push_back(std::move(gone->storage));
            // The fifth packet freed in a shard pushes out the first, so four stay behind. Until
            // its storage is pushed out, an address cannot come back as a new packet and make a
            // stale pointer look alive.
            if (shard.quarantine.size() > kQuarantinePerShard) {
                oldest = std::move(shard.quarantine.front());
                shard.quarantine.pop_front();
            }
        }
    }
    if (!gone)
        Violation("request packet freed twice or never allocated");
    // A cancel that found the packet alive before it left the live ones finishes its call
    // before the packet and what it points at go.
    WaitOutCancels();
    ReleaseDevices(forGood);
}

// Brings a packet back to its state before the first send, while keeping its storage, its stack
// size and the record of who allocated it.
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpShard& shard = ShardOf(Io(), Irp);
    LeftForGood forGood;
    {
        std::lock_guard guard(shard.lock);
        detail::IrpState* state = FindIrpLocked(shard, Irp);
        if (state == nullptr) {
            Violation("IoReuseIrp on a request packet that is not alive");
            return;
        }
        // Completion of an owned packet ends in `finish`, which frees it, so such a packet has no
        // second use.
        if (state->finish) {
            Violation("IoReuseIrp on a request packet the I/O manager owns");
            return;
        }
        LeaveDevicesLocked(*state, CHAR(127), forGood);
        // Without this, IofCallDriver and IofCompleteRequest would take the packet for one that is
        // already finished.
        state->completed = false;
    }
    ReleaseDevices(forGood);
    const CHAR count = Irp->StackCount;
    // Clears every location, so no completion routine, context or control flag of the previous use
    // can take effect in the next.
    std::memset(StackBase(Irp), 0, size_t(count) * sizeof(IO_STACK_LOCATION));
    Irp->MdlAddress = nullptr;
    Irp->Flags = 0;
    Irp->AssociatedIrp.SystemBuffer = nullptr;
    Irp->IoStatus.Status = Iostatus;
    Irp->IoStatus.Information = 0;
    Irp->PendingReturned = FALSE;
    Irp->Cancel = FALSE;
    Irp->CancelRoutine = nullptr;
    Irp->UserIosb = nullptr;
    Irp->UserEvent = nullptr;
    Irp->UserBuffer = nullptr;
    Irp->CurrentLocation = CHAR(count + 1);
    Irp->Tail.Overlay.CurrentStackLocation = StackBase(Irp) + count;
}

void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                            BOOLEAN InvokeOnCancel) {
    // Location 1 is the lowest. The one below it would overlap the packet's header.
    if (Irp->CurrentLocation <= 1) {
        Violation("completion routine set on a request with no stack location left below");
        return;
    }
    // The routine is kept in the location of the driver below, because IofCompleteRequest reads it
    // as it leaves that location. Set it after IoCopyCurrentIrpStackLocationToNext, which clears
    // Control and would switch the routine off, and before IofCallDriver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Replaces whatever flags were there. With all three arguments false the routine is stored but
    // not called.
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    // The next location of the last one would be the packet's own header.
    if (Irp->CurrentLocation <= 1) {
        Violation("stack location copied to the next on a request with no stack location left");
        return;
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Everything but the completion routine and its context, which belong to this driver.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // The driver below starts without a pending mark and without invoke flags; it or
    // IoSetCompletionRoutine sets its own.
    next->Control = 0;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A refused request is not completed here: the packet stays where it is and still belongs to
    // the caller.
    if (Irp->CurrentLocation <= 1) {
        Violation("request passed on with no stack location left");
        return STATUS_INVALID_PARAMETER;
    }
    IrpShard& shard = ShardOf(Io(), Irp);
    bool alive = false;
    // Made before the lock is taken, which every request takes several times: the caller
    // holds the device, and with it its driver object and name.
    auto call = std::make_shared<detail::IrpState::Call>();
    if (const PDRIVER_OBJECT driver = DeviceObject->DriverObject; driver == nullptr)
        call->driver = "?";
    else if (driver->Platform != nullptr)
        call->driver = driver->Platform->name; // the name in UTF-8 already
    else
        call->driver = ToUtf8(driver->DriverName);
    {
        std::lock_guard guard(shard.lock);
        auto* state = FindIrpLocked(shard, Irp);
        alive = state && !state->completed;
        if (alive) {
            // The number and the pointer move together, under the lock, so the entries recorded
            // below carry the location that the completion will later leave.
            Irp->CurrentLocation--;
            Irp->Tail.Overlay.CurrentStackLocation--;
            IoGetCurrentIrpStackLocation(Irp)->DeviceObject = DeviceObject;
            state->inside.push_back({DeviceObject, Irp->CurrentLocation});
            call->major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
            // A driver that skipped its own location sends at the same number again. The new call
            // then replaces the earlier one in the map, and the earlier one is no longer compared
            // with the completion.
            state->calls[Irp->CurrentLocation] = call;
            // Entered before the record's lock goes, so that a completion on another thread
            // cannot leave the device first.
            RequestEntersDevice(DeviceObject);
        }
    }
    if (!alive) {
        Violation("request passed on after it was completed or freed");
        return STATUS_INVALID_PARAMETER;
    }

    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    PDRIVER_DISPATCH routine =
        driver && major <= IRP_MJ_MAXIMUM_FUNCTION ? driver->MajorFunction[major] : nullptr;
    // No driver, a major function out of range or an empty table entry: the request is completed
    // on the spot, which also runs the completion routines above. The constant is returned because
    // the packet may be gone by then.
    if (!routine) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ThreadContext& context = CurrentThreadContext();
    // A dispatch routine must return at the IRQL and with the number of spin locks it was called
    // with; both are noted here and compared afterwards.
    const KIRQL irql = context.irql;
    const int spinLocks = context.spinLocksHeld;
    // Runs without any lock held. The packet may be completed and freed before it returns, so the
    // code below uses the shard, the shared call record and the thread's context, but no longer
    // reads Irp.
    const NTSTATUS status = routine(DeviceObject, Irp);
    if (context.irql != irql)
        Violation(CallName(*call) + " returned at IRQL " + std::to_string(context.irql) +
                  ", called at IRQL " + std::to_string(irql));
    if (context.spinLocksHeld != spinLocks)
        Violation(CallName(*call) + " returned holding " +
                  std::to_string(context.spinLocksHeld - spinLocks) + " spin lock(s)");
    std::string problem;
    {
        std::lock_guard guard(shard.lock);
        // Both sides write their half under the shard's lock, so the later one sees the other's.
        // If the completion has been here, the check is made now; if the request is still pending,
        // LeaveCallLocked makes it when the completion comes, perhaps on another thread.
        call->returned = status;
        if (call->completed)
            problem = CheckCallLocked(*call);
    }
    if (!problem.empty())
        Violation(problem);
    return status;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    IrpShard& shard = ShardOf(Io(), Irp);
    bool alive = false;
    {
        std::lock_guard guard(shard.lock);
        auto* state = FindIrpLocked(shard, Irp);
        alive = state && !state->completed;
    }
    if (!alive) {
        Violation("request completed twice (or completed after it was freed)");
        return;
    }
    // STATUS_PENDING means not finished yet, so it cannot be a final status. The packet is left as
    // it was.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Violation("request completed with STATUS_PENDING");
        return;
    }

    // Walk up the stack: each location's completion routine belongs to the driver above it
    // and runs with that driver's device object.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        // Tells the completion routine above whether the driver below marked the request pending.
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        UCHAR control = location->Control;
        // Copied and cleared before the routine runs, since the routine may free the packet or
        // send it down again. Cleared, it cannot be called a second time by a later walk.
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        location->Control = 0;
        CHAR leaving = Irp->CurrentLocation;
        // Moved up before the routine is called, so that the current location it sees, and marks
        // with IoMarkIrpPending, is its own driver's.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        std::string problem;
        LeftForGood forGood;
        {
            std::lock_guard guard(shard.lock);
            if (auto* state = FindIrpLocked(shard, Irp)) {
                LeaveDevicesLocked(*state, leaving, forGood);
                // The status is taken before the completion routine above can change it, so the
                // lower driver's return is compared with what that driver completed the request
                // with.
                problem = LeaveCallLocked(*state, leaving, control, Irp->IoStatus.Status);
            }
        }
        ReleaseDevices(forGood);
        if (!problem.empty())
            Violation(problem);
        // Past the top, the routine belongs to whoever made the packet, who has no stack location
        // and hence no device object to pass.
        bool atTop = Irp->CurrentLocation > Irp->StackCount;
        if (routine && ShouldInvoke(Irp, control)) {
            PDEVICE_OBJECT upper =
                atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine takes the packet back (to free it, resend it or complete it later).
            if (routine(upper, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && !atTop) {
            // No routine ran that could pass the pending mark on, so it is carried up here.
            // Otherwise the driver above, returning the STATUS_PENDING it got from below, would be
            // reported for not having marked the request. At the top there is no location left to
            // mark.
            IoMarkIrpPending(Irp);
        }
    }

    std::function<void(PIRP)> finish;
    {
        std::lock_guard guard(shard.lock);
        auto* state = FindIrpLocked(shard, Irp);
        if (!state)
            return; // a completion routine freed it and did not say so
        // A packet without `finish` stays alive but completed until its maker frees or reuses it.
        // `finish` is moved out because it frees the packet, and with it the record that held the
        // function; it runs after the lock, which IoFreeIrp takes itself.
        state->completed = true;
        finish = std::move(state->finish);
    }
    if (finish)
        finish(Irp);
}

// --- Built device-control requests ------------------------------------------------------------

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    // Its packet, buffer and MDL are counted as one call of the caller's, not as the
    // platform's own allocations.
    if (ShouldFailCall(FailableCall::Irp, 0, __builtin_return_address(0)))
        return nullptr;
    // The transfer method decides how data travels: one system buffer for both directions when
    // buffered, a system buffer for input and an MDL for output when direct, and the caller's own
    // pointers otherwise.
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    PVOID systemBuffer = nullptr;
    PMDL mdl = nullptr;
    // For failures before the packet exists; afterwards its `finish` function frees both blocks.
    auto release = [&]() {
        if (systemBuffer)
            ExFreePool(systemBuffer);
        if (mdl)
            ExFreePool(mdl);
    };

    if (method == METHOD_BUFFERED) {
        // Input and output share one block. With 16 bytes in and 64 out it is 64 bytes long, the
        // first 16 copied from the input and the rest zero, so no old pool contents reach the
        // caller. With both lengths zero there is no buffer.
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size) {
            systemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag);
            if (!systemBuffer)
                return nullptr;
            std::memset(systemBuffer, 0, size);
            if (InputBuffer && InputBufferLength)
                std::memcpy(systemBuffer, InputBuffer, InputBufferLength);
        }
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        if (InputBuffer && InputBufferLength) {
            systemBuffer = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, kSystemBufferTag);
            if (!systemBuffer)
                return nullptr;
            std::memcpy(systemBuffer, InputBuffer, InputBufferLength);
        }
        if (OutputBuffer && OutputBufferLength) {
            mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
            if (!mdl) {
                // The copy of the input may already have been made and would otherwise leak.
                release();
                return nullptr;
            }
            *mdl = MDL{nullptr, OutputBuffer, OutputBufferLength};
        }
    }

    // Captured by value, because this function has long returned when the completion runs it. The
    // device's StackSize gives the packet a location for each driver in the stack.
    PIRP irp = AllocateOwnedIrp(DeviceObject->StackSize, [=](PIRP done) {
        // The caller's buffers and status block outlive the request; the packet and the
        // buffers made for it do not.
        IO_STATUS_BLOCK status = done->IoStatus;
        if (method == METHOD_BUFFERED && OutputBuffer && !IsErrorStatus(status.Status)) {
            // Information is what the driver says it wrote; it is cut to the caller's buffer, so
            // 100 reported for a 64-byte buffer copies 64. Warnings such as 0x80000005 still copy
            // their output, since only the top bits 11 count as an error.
            size_t length = std::min<ULONG_PTR>(status.Information, OutputBufferLength);
            if (length)
                std::memcpy(OutputBuffer, done->AssociatedIrp.SystemBuffer, length);
        }
        if (done->AssociatedIrp.SystemBuffer)
            ExFreePool(done->AssociatedIrp.SystemBuffer);
        if (done->MdlAddress)
            ExFreePool(done->MdlAddress);
        // Read before the packet is freed. The status block is written before the event is set, so
        // a woken waiter finds the result in place and the packet already gone from the live ones.
        PKEVENT event = done->UserEvent;
        if (done->UserIosb)
            *done->UserIosb = status;
        IoFreeIrp(done);
        if (event)
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    });
    if (!irp) {
        // Without a packet, `finish` will never run, so the blocks are released here.
        release();
        return nullptr;
    }
    {
        // The packet is the caller's, not the I/O manager's that made it for it.
        IrpShard& shard = ShardOf(Io(), irp);
        std::lock_guard guard(shard.lock);
        irp->Platform->allocatedBy = __builtin_return_address(0);
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->UserBuffer = OutputBuffer;
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    irp->MdlAddress = mdl;

    // The location the first IofCallDriver will make current, so these are the parameters the top
    // driver sees.
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    location->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    location->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    // Here the driver gets the caller's own input pointer; the output pointer is in UserBuffer.
    if (method == METHOD_NEITHER)
        location->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    return irp;
}

// --- The device queue ------------------------------------------------------------------------

void IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PVOID CancelFunction) {
    UNREFERENCED_PARAMETER(Key);
    UNREFERENCED_PARAMETER(CancelFunction);
    IoState& io = Io();
    {
        std::lock_guard guard(io.lock);
        auto* device = FindDeviceLocked(io, DeviceObject);
        if (!device)
            return;
        // Busy means a packet is with the driver. Later ones wait in order of arrival until
        // IoStartNextPacket takes them.
        if (device->busy) {
            device->queue.push_back(Irp);
            return;
        }
        // Tested and set under one hold of the lock, so two threads cannot both find the device
        // idle and start a packet each.
        device->busy = true;
        DeviceObject->CurrentIrp = Irp;
    }
    // Called after the lock is released, because the routine may itself call IoStartNextPacket,
    // which takes the same lock.
    DeviceObject->DriverObject->DriverStartIo(DeviceObject, Irp);
}

void IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable) {
    UNREFERENCED_PARAMETER(Cancelable);
    IoState& io = Io();
    PIRP next = nullptr;
    {
        std::lock_guard guard(io.lock);
        auto* device = FindDeviceLocked(io, DeviceObject);
        if (!device)
            return;
        // With nothing waiting the device goes idle, and the next IoStartPacket starts its packet
        // at once. If A is running while B and C wait, three calls start B, start C and then end
        // here.
        if (device->queue.empty()) {
            device->busy = false;
            DeviceObject->CurrentIrp = nullptr;
            return;
        }
        next = device->queue.front();
        device->queue.pop_front();
        // The device stays busy across the change of packets, so one arriving now queues behind
        // those already waiting.
        DeviceObject->CurrentIrp = next;
    }
    DeviceObject->DriverObject->DriverStartIo(DeviceObject, next);
}

namespace nt {

// --- Verifier ------------------------------------------------------------------------------

std::vector<std::string> LiveIrpsAllocatedBy(const std::function<bool(const void*)>& inImage) {
    std::vector<std::string> live;
    char text[96];
    // Shards are locked one after another, so packets that come or go meanwhile may or may not be
    // listed. Freed packets in quarantine are not in the map and do not count.
    for (IrpShard& shard : Io().irpShards) {
        std::lock_guard guard(shard.lock);
        for (const auto& [irp, state] : shard.irps) {
            // Called with the shard's lock held, so `inImage` must not allocate, send or free
            // packets.
            if (!inImage(state->allocatedBy))
                continue;
            std::snprintf(text, sizeof(text), "request packet %p (%zu devices inside)",
                          static_cast<void*>(irp), state->inside.size());
            live.emplace_back(text);
        }
    }
    return live;
}

std::vector<LockContention> IoLockContention(const IoState& io) {
    // The shards are reported as one group: the waits of all added up, and those of the worst
    // single shard. Shards with 5, 2 and 0 waits give 7 and 5. The single lock of the I/O manager
    // has the same number for both.
    LockContention packets{"request packets", IoState::kIrpShards, 0, 0};
    for (const IrpShard& shard : io.irpShards) {
        packets.waited += shard.lock.contended();
        packets.mostAtOne = std::max(packets.mostAtOne, shard.lock.contended());
    }
    return {{"I/O manager", 1, io.lock.contended(), io.lock.contended()}, packets};
}

std::vector<std::string> IoCheckClean(IoState& io) {
    // Taken before the shards' locks, the one order allowed. An empty result means that no packet
    // and no device object is left.
    std::lock_guard guard(io.lock);
    std::vector<std::string> problems;
    char text[160];
    for (IrpShard& shard : io.irpShards) {
        std::lock_guard shardGuard(shard.lock);
        for (const auto& [irp, state] : shard.irps) {
            // A packet above its top location has no current one, so the highest location is read
            // instead, where its sender puts the first driver's parameters. A packet without
            // locations shows 0.
            UCHAR major =
                irp->CurrentLocation <= irp->StackCount
                    ? IoGetCurrentIrpStackLocation(irp)->MajorFunction
                    : (irp->StackCount > 0 ? StackBase(irp)[irp->StackCount - 1].MajorFunction : 0);
            std::snprintf(text, sizeof(text),
                          "request packet %p still alive (major 0x%02X, location %d of %d, %zu "
                          "devices inside)",
                          static_cast<void*>(irp), major, irp->CurrentLocation, irp->StackCount,
                          state->inside.size());
            problems.emplace_back(text);
        }
    }
    for (const auto& [device, state] : io.devices) {
        std::string name = state->name.empty() ? "<unnamed>" : state->name;
        std::string driver = device->DriverObject ? ToUtf8(device->DriverObject->DriverName)
                                                  : std::string("<no driver>");
        // A deleted device is still in the map only because references hold its storage, so their
        // number is reported; for one not deleted, its driver is named instead.
        if (state->deleted)
            problems.push_back("device object " + name + " deleted but still referenced (" +
                               std::to_string(state->references.load()) + ")");
        else
            problems.push_back("device object " + name + " of " + driver + " still present");
    }
    return problems;
}

} // namespace nt
