// Spin locks and IRQL: mutual exclusion under contention, and the IRQL bookkeeping.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nt/ke.h"
#include "real_time_probe.h"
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

// Nothing preempts a holder on Windows; here a waiter of real-time priority must lend it its
// priority. Both share one processor: an ordinary thread holds the lock and a real-time
// thread asks for it. A waiter that spun and slept between tries would keep the processor
// from the holder until the kernel gives starved ordinary threads their turn (within a
// second); the waiter must have the lock long before, at once in fact, so the test waits
// half a second for it.
TEST_F(KeSpinLockTest, ARealTimeWaiterLendsItsPriorityToAnOrdinaryHolder) {
    if (!kilnar_test::RealTimePermitted())
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    // One processor for the two threads, and the others for the test's own thread.
    cpu_set_t all;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2)
        GTEST_SKIP() << "needs two processors";
    int chosen = CPU_SETSIZE - 1;
    while (!CPU_ISSET(chosen, &all))
        chosen--;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    cpu_set_t rest = all;
    CPU_CLR(chosen, &rest);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof rest, &rest), 0);
    // The priority first: an ordinary thread moved onto a busy processor would wait there for
    // its turn before it could raise it.
    const auto runOnTheProcessor = [&one](int policy, int priority) {
        sched_param param{};
        param.sched_priority = priority;
        ASSERT_EQ(pthread_setschedparam(pthread_self(), policy, &param), 0);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    };

    KSPIN_LOCK lock = 0;
    std::atomic<bool> held{false};
    std::atomic<bool> mayRelease{false};
    std::atomic<bool> waiterHasIt{false};
    std::thread holder([&] {
        runOnTheProcessor(SCHED_OTHER, 0);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held = true;
        while (!mayRelease.load())
            std::this_thread::yield();
        KeReleaseSpinLock(&lock, old);
    });
    while (!held.load())
        std::this_thread::yield();
    std::thread waiter([&] {
        runOnTheProcessor(SCHED_FIFO, 20);
        mayRelease = true; // the holder releases as soon as it has a turn
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        waiterHasIt = true;
        KeReleaseSpinLock(&lock, old);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!waiterHasIt.load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool inTime = waiterHasIt.load();
    waiter.join();
    holder.join();
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof all, &all), 0);
    EXPECT_TRUE(inTime) << "the holder had no turn while the real-time waiter waited";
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
