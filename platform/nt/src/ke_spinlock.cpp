// Spin locks and the per-thread IRQL.
//
// A held KSPIN_LOCK contains its owner's thread id, so a release by another thread and a
// recursive acquire are caught. IRQL is bookkeeping only: it feeds the verifier's checks.
//
// On Windows a holder runs at DISPATCH_LEVEL and nothing preempts it on its processor. Here
// any thread may be preempted while it holds a lock, and a real-time thread that spun for an
// ordinary holder would keep it off the processor: so a waiter spins only a little and then
// sleeps in the kernel on the lock word as a priority-inheriting futex, which runs the holder
// at the waiter's priority until it releases the lock and hands the lock to the waiter.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "nt/ke.h"
#include "system_impl.h"

namespace nt {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the kernel's futex is the lock word's low 32 bits");

// About as long as the tries of a held lock's usual holder take to finish; then the kernel.
constexpr int kSpinsBeforeSleep = 128;

std::atomic_ref<KSPIN_LOCK> LockWord(PKSPIN_LOCK lock) {
    return std::atomic_ref<KSPIN_LOCK>(*lock);
}

// The owner's thread id, as the futex protocol wants it; the kernel may add FUTEX_WAITERS.
KSPIN_LOCK OwnerOf(KSPIN_LOCK word) {
    return word & FUTEX_TID_MASK;
}

// The kernel's id of the calling thread, asked once per thread and again in a forked child
// (whose one thread has a new id but the forking thread's thread-local copy).
KSPIN_LOCK CurrentThreadId() {
    static std::atomic<uint64_t> forks{0};
    static const int countForks =
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    (void)countForks;
    struct Cached {
        uint64_t forks = UINT64_MAX;
        KSPIN_LOCK id = 0;
    };
    thread_local Cached cached;
    const uint64_t now = forks.load(std::memory_order_relaxed);
    if (cached.forks != now)
        cached = {now, KSPIN_LOCK(syscall(SYS_gettid))};
    return cached.id;
}

std::string Irql(KIRQL irql) {
    return std::to_string(int(irql));
}

long Futex(PKSPIN_LOCK lock, int operation) {
    return syscall(SYS_futex, lock, operation, 0, nullptr, nullptr, 0);
}

// Sleeps until the kernel hands the lock over. False when it cannot: a kernel (or a sandbox)
// without priority-inheriting futexes, or a lock word that is no lock a live thread holds.
bool SleepForLock(PKSPIN_LOCK lock) {
    for (;;) {
        if (Futex(lock, FUTEX_LOCK_PI_PRIVATE) == 0)
            return true;
        if (errno == EINTR || errno == EAGAIN) // EAGAIN: the owner is in the middle of exiting
            continue;
        if (errno == ESRCH || errno == EINVAL || errno == EDEADLK)
            Violation(std::string("spin lock cannot be waited for: ") + std::strerror(errno) +
                      " (its word names no live thread, or is no lock word)");
        return false;
    }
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
    const KSPIN_LOCK self = CurrentThreadId();
    if (OwnerOf(word.load(std::memory_order_relaxed)) == self) {
        Violation("spin lock acquired recursively by the thread that holds it");
        return old; // after a reported violation, do not deadlock on ourselves
    }
    context.irql = std::max(old, DISPATCH_LEVEL);
    bool kernelWaits = true;
    for (int spins = 0;; ++spins) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            break;
        if (spins < kSpinsBeforeSleep) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        if (kernelWaits && SleepForLock(SpinLock)) {
            // The kernel made this thread the owner; the load pairs with the release of the
            // thread that handed the lock over.
            (void)word.load(std::memory_order_acquire);
            break;
        }
        // No futex to sleep on: give the processor away between tries.
        kernelWaits = false;
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    context.spinLocksHeld++;
    return old;
}

void KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ThreadContext& context = CurrentThreadContext();
    auto word = LockWord(SpinLock);
    const KSPIN_LOCK self = CurrentThreadId();
    if (OwnerOf(word.load(std::memory_order_relaxed)) != self) {
        Violation("spin lock released by a thread that does not hold it");
        return;
    }
    KSPIN_LOCK expected = self;
    if (!word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        // A waiter sleeps in the kernel, which hands it the lock. The empty change is this
        // thread's release of what it wrote under the lock, as the next owner's load sees it.
        (void)word.fetch_or(0, std::memory_order_release);
        if (Futex(SpinLock, FUTEX_UNLOCK_PI_PRIVATE) != 0)
            Violation(std::string("spin lock cannot be handed to its waiter: ") +
                      std::strerror(errno));
    }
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
