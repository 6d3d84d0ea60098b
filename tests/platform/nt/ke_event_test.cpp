// Events and waits: the two event kinds, zeroed events, and time-outs through the time scale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nt/ke.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

class KeEventTest : public SystemFixture {};

LARGE_INTEGER Relative(LONGLONG hundredNs) {
    LARGE_INTEGER value;
    value.QuadPart = -hundredNs;
    return value;
}

constexpr LONGLONG kSecond = 10'000'000;

TEST_F(KeEventTest, ZeroedEventIsAnUnsignalledNotificationEvent) {
    KEVENT event{};
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    // A notification event stays set for every later wait.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
}

TEST_F(KeEventTest, SynchronizationEventIsConsumedByOneWait) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST_F(KeEventTest, ResetAndClearReturnTheEventToUnsignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Each set of a synchronisation event releases exactly one of the blocked waiters.
TEST_F(KeEventTest, SynchronizationEventWakesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KEVENT done{};
    std::atomic<int> woken{0};
    constexpr int kWaiters = 4;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
            woken.fetch_add(1);
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
    // Start only once every waiter is blocked on the event.
    while (std::atomic_ref<LONG>(event.Waiters).load() < kWaiters)
        std::this_thread::yield();
    for (int released = 1; released <= kWaiters; ++released) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // Wait for the released waiter to report, then check nobody else slipped through.
        while (woken.load() < released) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            KeClearEvent(&done);
        }
        EXPECT_EQ(woken.load(), released);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    for (auto& t : waiters)
        t.join();
}

TEST_F(KeEventTest, NotificationEventWakesAllWaitersAndStaysSet) {
    KEVENT event{};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
            woken.fetch_add(1);
        });
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// A set may wake only the threads that may sleep: a sleeper must never miss the set that is
// its due, whatever clears and resets came between.
TEST_F(KeEventTest, AClearWhileAWaiterSleepsDoesNotLoseTheNextSet) {
    for (const EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        SCOPED_TRACE(type == NotificationEvent ? "notification" : "synchronization");
        KEVENT event, returned;
        KeInitializeEvent(&event, type, FALSE);
        KeInitializeEvent(&returned, NotificationEvent, FALSE);
        std::thread waiter([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
            KeSetEvent(&returned, IO_NO_INCREMENT, FALSE);
        });
        while (std::atomic_ref<LONG>(event.Waiters).load() < 1)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep by now
        KeClearEvent(&event);
        EXPECT_EQ(KeResetEvent(&event), 0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        // Woken by that set, not by a later one: a missed set never wakes it, so the bound
        // only has to outlast a loaded machine (a day of platform time is 86 s here).
        LARGE_INTEGER day = Relative(24 * 3600 * kSecond);
        EXPECT_EQ(KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, &day),
                  STATUS_SUCCESS);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE); // frees a waiter the first set missed
        waiter.join();
    }
}

// Two threads hand a turn to each other through two synchronisation events, many times: each
// hand-over finds the other side awake, about to sleep or asleep.
TEST_F(KeEventTest, HandOversBetweenTwoThreadsAreNeverLost) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 20'000;
    std::atomic<int> lost{0};
    auto await = [&lost](KEVENT& event) {
        LARGE_INTEGER day = Relative(24 * 3600 * kSecond); // a lost hand-over never ends
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &day) != STATUS_SUCCESS)
            lost.fetch_add(1);
    };
    std::thread other([&] {
        for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
            await(ping);
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        await(pong);
    }
    other.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(KeReadStateEvent(&ping), 0);
    EXPECT_EQ(KeReadStateEvent(&pong), 0);
}

// The time scale shortens relative waits: at the fixture's 0.001, thirty seconds are 30 ms.
// Were the scale ignored the wait would last thirty seconds and the suite time out.
TEST_F(KeEventTest, RelativeTimeoutRunsThroughTheTimeScale) {
    KEVENT event{};
    LARGE_INTEGER thirtySeconds = Relative(30 * kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &thirtySeconds),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &thirtySeconds), STATUS_SUCCESS);
}

// An absolute time-out is a platform time; the platform clock runs at the time scale too.
TEST_F(KeEventTest, AbsoluteTimeoutUsesThePlatformClock) {
    KEVENT event{};
    LARGE_INTEGER deadline;
    KeQuerySystemTime(&deadline);
    deadline.QuadPart += 20 * kSecond;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline),
              STATUS_TIMEOUT);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_GE(now.QuadPart, deadline.QuadPart);
}

TEST_F(KeEventTest, ScaleChangesKeepThePlatformClockMonotonic) {
    ULONGLONG before = KeQueryInterruptTime();
    sys().setTimeScale(1.0);
    ULONGLONG middle = KeQueryInterruptTime();
    sys().setTimeScale(0.5);
    ULONGLONG after = KeQueryInterruptTime();
    EXPECT_LE(before, middle);
    EXPECT_LE(middle, after);
    EXPECT_EQ(sys().timeScale(), 0.5);
}

TEST_F(KeEventTest, WaitWakesWhenAnotherThreadSetsTheEvent) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER longWait = Relative(3600 * kSecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longWait),
              STATUS_SUCCESS);
    setter.join();
}

TEST_F(KeEventTest, WaitOnAnUnknownObjectIsAViolation) {
    std::vector<std::string> violations;
    system_.reset();
    nt::SystemOptions options;
    options.timeScale = kilnar_test::kTestTimeScale;
    options.onViolation = [&](const std::string& m) { violations.push_back(m); };
    system_ = std::make_unique<nt::System>(options);
    LONG notAnObject[4] = {42, 0, 0, 0};
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(notAnObject, Executive, KernelMode, FALSE, &poll),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("unknown type 42"), std::string::npos);
}

} // namespace

namespace {

// A wait on several events: the lowest signalled index, a synchronisation event consumed only
// when it ends the wait, a time-out, and a wake by a set that comes while the wait sleeps.
TEST_F(KeEventTest, WaitForAnyOfSeveralEvents) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    PVOID both[2] = {&notification, &synchronization};
    LARGE_INTEGER poll{};
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_TIMEOUT);

    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0) << "the event that ended the wait is taken";

    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 1) << "an event that did not end it stays set";
    KeClearEvent(&notification);
    KeClearEvent(&synchronization);

    std::atomic<NTSTATUS> woken{STATUS_PENDING};
    std::thread waiter([&] {
        woken = KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr);
    });
    while (std::atomic_ref<LONG>(synchronization.Waiters).load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(woken.load(), STATUS_PENDING);
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(woken.load(), STATUS_WAIT_1);
    EXPECT_EQ(std::atomic_ref<LONG>(synchronization.Waiters).load(), 0);
}

} // namespace
