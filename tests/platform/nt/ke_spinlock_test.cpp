// Spin locks and IRQL: mutual exclusion under contention, and the IRQL bookkeeping.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "nt/ke.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

class KeSpinLockTest : public SystemFixture {};

// The counter is a plain variable: only the spin lock orders the threads' updates, so a lock
// that does not exclude shows as a lost update here and as a race under ThreadSanitizer.
TEST_F(KeSpinLockTest, ExcludesUnderContention) {
    KSPIN_LOCK lock = 0;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                long seen = counter;
                if (i % 64 == 0)
                    std::this_thread::yield(); // widen the window a broken lock would leave
                counter = seen + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(lock, 0u);
}

TEST_F(KeSpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u); // holds the owner's id
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST_F(KeSpinLockTest, NestedLocksRestoreTheirOwnIrql) {
    KSPIN_LOCK outer = 0, inner = 0;
    KIRQL outerOld = KfAcquireSpinLock(&outer);
    KIRQL innerOld = KfAcquireSpinLock(&inner);
    EXPECT_EQ(innerOld, DISPATCH_LEVEL);
    KfReleaseSpinLock(&inner, innerOld);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfReleaseSpinLock(&outer, outerOld);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KeSpinLockTest, RaiseAndLowerIrql) {
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KfRaiseIrql(DISPATCH_LEVEL), APC_LEVEL);
    KfLowerIrql(APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KfLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// IRQL is per thread: another thread is not raised by this one's lock.
TEST_F(KeSpinLockTest, IrqlIsPerThread) {
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    KfLowerIrql(old);
}

// Each new system starts its threads at PASSIVE_LEVEL, whatever an earlier one left behind.
TEST_F(KeSpinLockTest, NewSystemStartsAtPassiveLevel) {
    KfRaiseIrql(DISPATCH_LEVEL);
    system_.reset();
    system_ = std::make_unique<nt::System>();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

} // namespace
