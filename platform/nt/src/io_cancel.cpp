// Cancelling requests: the cancel spin lock, cancel routines, IoCancelIrp, and the platform's
// own cancels of a device's requests and of a handle's requests.
#include <atomic>

#include "io_state.h"

using namespace nt;

namespace nt {
namespace {

std::atomic_ref<PDRIVER_CANCEL> RoutineOf(PIRP irp) {
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine);
}

bool IsLive(PIRP irp) {
    IrpShard& shard = ShardOf(Io(), irp);
    std::lock_guard guard(shard.lock);
    return shard.irps.count(irp) != 0;
}

// The cancel of one request, with the cancel spin lock held on entry (at `irql`). Releases it
// on every path.
BOOLEAN CancelHeld(PIRP irp, KIRQL irql) {
    std::atomic_ref<BOOLEAN>(irp->Cancel).store(TRUE, std::memory_order_seq_cst);
    PDRIVER_CANCEL routine = RoutineOf(irp).exchange(nullptr, std::memory_order_seq_cst);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    // The routine belongs to the driver whose stack location the request is at.
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return TRUE;
}

} // namespace

void WaitOutCancels() {
    // A cancel counts itself before it looks for the packet, and the caller has taken the
    // packet out of the live ones before this: a cancel not counted here cannot find it.
    if (Io().cancelsUnderWay.load() == 0)
        return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
}

size_t CancelRequestsInside(PDEVICE_OBJECT device, PIRP except) {
    std::vector<PIRP> inside;
    for (IrpShard& shard : Io().irpShards) {
        std::lock_guard guard(shard.lock);
        for (const auto& [irp, state] : shard.irps) {
            if (irp == except || state->completed)
                continue;
            for (const auto& entry : state->inside)
                if (entry.device == device) {
                    inside.push_back(irp);
                    break;
                }
        }
    }
    size_t cancelled = 0;
    for (PIRP irp : inside)
        cancelled += IoCancelIrp(irp) ? 1 : 0;
    return cancelled;
}

} // namespace nt

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return RoutineOf(Irp).exchange(CancelRoutine, std::memory_order_seq_cst);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) {
    *Irql = KfAcquireSpinLock(&Io().cancelLock);
}

void IoReleaseCancelSpinLock(KIRQL Irql) {
    KfReleaseSpinLock(&Io().cancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    std::atomic<int>& underWay = Io().cancelsUnderWay;
    underWay++;
    struct Uncount {
        std::atomic<int>& underWay;
        ~Uncount() { underWay--; }
    } uncount{underWay};
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // While the lock is held a live packet cannot be freed (IoFreeIrp waits for the lock).
    if (!IsLive(Irp)) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    return CancelHeld(Irp, irql);
}
