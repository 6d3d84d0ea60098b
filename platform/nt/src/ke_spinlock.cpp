// Spin locks and the per-thread IRQL.
//
// A held KSPIN_LOCK contains its owner's thread id, so a release by another thread and a
// recursive acquire are caught. IRQL is bookkeeping only: it feeds the verifier's checks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "nt/ke.h"
#include "system_impl.h"

namespace nt {
namespace {

// Spins this many times before giving the processor away, and then yields this many times
// before sleeping between tries: a real-time waiter's yield lets no ordinary thread run, so
// a holder it preempted on this core could otherwise not finish.
constexpr int kSpinsBeforeYield = 64;
constexpr int kSpinsBeforeSleep = 256;

std::atomic_ref<KSPIN_LOCK> LockWord(PKSPIN_LOCK lock) {
    return std::atomic_ref<KSPIN_LOCK>(*lock);
}

// Nonzero and distinct among live threads: the address of a thread-local object.
KSPIN_LOCK CurrentThreadId() {
    thread_local const char marker = 0;
    return reinterpret_cast<KSPIN_LOCK>(&marker);
}

std::string Irql(KIRQL irql) {
    return std::to_string(int(irql));
}

} // namespace
} // namespace nt

using namespace nt;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    LockWord(SpinLock).store(0, std::memory_order_release);
}

KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    ThreadContext& context = CurrentThreadContext();
    KIRQL old = context.irql;
    if (old > DISPATCH_LEVEL)
        Violation("spin lock acquired above DISPATCH_LEVEL (IRQL " + Irql(old) + ")");
    auto word = LockWord(SpinLock);
    KSPIN_LOCK self = CurrentThreadId();
    if (word.load(std::memory_order_relaxed) == self) {
        Violation("spin lock acquired recursively by the thread that holds it");
        return old; // after a reported violation, do not deadlock on ourselves
    }
    context.irql = std::max(old, DISPATCH_LEVEL);
    for (int spins = 0;; ++spins) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            break;
        if (spins >= kSpinsBeforeSleep)
            std::this_thread::sleep_for(std::chrono::microseconds(1));
        else if (spins >= kSpinsBeforeYield)
            std::this_thread::yield();
    }
    context.spinLocksHeld++;
    return old;
}

void KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ThreadContext& context = CurrentThreadContext();
    auto word = LockWord(SpinLock);
    if (word.load(std::memory_order_relaxed) != CurrentThreadId()) {
        Violation("spin lock released by a thread that does not hold it");
        return;
    }
    word.store(0, std::memory_order_release);
    context.spinLocksHeld--;
    KfLowerIrql(NewIrql);
}

KIRQL KeGetCurrentIrql() {
    return CurrentThreadContext().irql;
}

KIRQL KfRaiseIrql(KIRQL NewIrql) {
    ThreadContext& context = CurrentThreadContext();
    KIRQL old = context.irql;
    if (NewIrql < old)
        Violation("KfRaiseIrql to IRQL " + Irql(NewIrql) + " lowers IRQL " + Irql(old));
    context.irql = NewIrql;
    return old;
}

void KfLowerIrql(KIRQL NewIrql) {
    ThreadContext& context = CurrentThreadContext();
    if (NewIrql > context.irql)
        Violation("KfLowerIrql to IRQL " + Irql(NewIrql) + " raises IRQL " + Irql(context.irql));
    // A spin lock keeps its holder at DISPATCH_LEVEL until the last one is released.
    if (NewIrql < DISPATCH_LEVEL && context.spinLocksHeld > 0)
        Violation("IRQL lowered to " + Irql(NewIrql) + " while " +
                  std::to_string(context.spinLocksHeld) + " spin lock(s) are held");
    context.irql = NewIrql;
}
