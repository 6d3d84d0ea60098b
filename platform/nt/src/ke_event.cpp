// Events, waits on dispatcher objects and delays, on Linux futexes.
//
// An event's State word is the futex word: kSignalled, kClear, or kClearWithSleepers when a
// thread may be asleep on it. A waiter marks the word before it sleeps, so that KeSetEvent,
// whose exchange returns the state it replaced, makes the futex call only when someone may
// sleep (it may not read the event after its store: a waiter that sees the new state may
// return and free the event at once). A synchronisation event is consumed by the waiter that
// moves it off kSignalled; a notification event stays signalled until reset. Waiters counts
// the threads inside a wait, for inspection.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "futex.h"
#include "io_state.h"
#include "low_resources.h"
#include "nt/ke.h"
#include "system_impl.h"

namespace nt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr LONG kClear = 0;
constexpr LONG kSignalled = 1;
constexpr LONG kClearWithSleepers = 2;

std::atomic_ref<LONG> Word(LONG& word) {
    return std::atomic_ref<LONG>(word);
}

// Waiting is only allowed below DISPATCH_LEVEL and with no spin lock held.
void CheckMayWait(const char* call) {
    const ThreadContext& context = CurrentThreadContext();
    if (context.spinLocksHeld > 0)
        Violation(std::string("wait with a spin lock held: ") + call + " with " +
                  std::to_string(context.spinLocksHeld) + " spin lock(s) held");
    else if (context.irql >= DISPATCH_LEVEL)
        Violation(std::string("wait at DISPATCH_LEVEL: ") + call + " at IRQL " +
                  std::to_string(int(context.irql)));
}

// When a wait gives up: nullopt waits forever; a time point in the past polls.
std::optional<Clock::time_point> Deadline(const LARGE_INTEGER* timeout) {
    if (!timeout)
        return std::nullopt;
    auto now = Clock::now();
    LONGLONG value = timeout->QuadPart;
    if (value < 0)
        return now + ScaledInterval(value);
    if (value == 0)
        return now;
    return now + RealTimeUntil(value);
}

// Time left until the deadline, or nullopt when there is none. Negative when it has passed.
std::optional<std::chrono::nanoseconds>
Remaining(const std::optional<Clock::time_point>& deadline) {
    if (!deadline)
        return std::nullopt;
    return *deadline - Clock::now();
}

bool Expired(const std::optional<std::chrono::nanoseconds>& remaining) {
    return remaining && remaining->count() <= 0;
}

// Waits on several events at once share one futex word: every KeSetEvent that happens while
// such a wait is on bumps it and wakes its sleepers, who then look at their events again.
// Process-wide like the futexes themselves: a wait may span events of any owner.
struct MultiWaitChannel {
    LONG sequence = 0; // futex word
    LONG waiters = 0;  // threads inside KeWaitForMultipleObjects
};
constinit MultiWaitChannel multiWait;

void WakeMultiWaiters() {
    if (Word(multiWait.waiters).load(std::memory_order_seq_cst) == 0)
        return;
    Word(multiWait.sequence).fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(&multiWait.sequence);
}

// Takes the event if it is signalled (consumes a synchronisation event, leaving `consumed`).
bool TakeEvent(KEVENT* event, LONG consumed = kClear) {
    auto state = Word(event->State);
    if (Word(event->Type).load(std::memory_order_relaxed) != SynchronizationEvent)
        return state.load(std::memory_order_seq_cst) == kSignalled;
    LONG signalled = kSignalled;
    return state.compare_exchange_strong(signalled, consumed, std::memory_order_seq_cst,
                                         std::memory_order_seq_cst);
}

NTSTATUS WaitForAnyEvent(std::span<KEVENT* const> events,
                         const std::optional<Clock::time_point>& deadline) {
    auto taken = [&]() -> std::optional<NTSTATUS> {
        for (size_t i = 0; i < events.size(); i++)
            if (TakeEvent(events[i]))
                return NTSTATUS(STATUS_WAIT_0 + LONG(i));
        return std::nullopt;
    };
    if (auto status = taken())
        return *status;
    Word(multiWait.waiters).fetch_add(1, std::memory_order_seq_cst);
    for (KEVENT* event : events)
        Word(event->Waiters).fetch_add(1, std::memory_order_seq_cst);
    NTSTATUS status = STATUS_TIMEOUT;
    for (;;) {
        // Read before the events: a set after the look changes the word, so the sleep below
        // returns at once.
        const LONG sequence = Word(multiWait.sequence).load(std::memory_order_seq_cst);
        if (auto found = taken()) {
            status = *found;
            break;
        }
        auto remaining = Remaining(deadline);
        if (Expired(remaining))
            break;
        FutexWait(&multiWait.sequence, sequence, remaining);
    }
    for (KEVENT* event : events)
        Word(event->Waiters).fetch_sub(1, std::memory_order_seq_cst);
    Word(multiWait.waiters).fetch_sub(1, std::memory_order_seq_cst);
    return status;
}

NTSTATUS WaitForEvent(KEVENT* event, const std::optional<Clock::time_point>& deadline) {
    if (TakeEvent(event))
        return STATUS_SUCCESS;

    auto state = Word(event->State);
    auto waiters = Word(event->Waiters);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    NTSTATUS status = STATUS_TIMEOUT;
    for (;;) {
        // Once this thread may have slept, another may sleep beside it: consuming the event
        // leaves the mark, so that the next set wakes that one too.
        if (TakeEvent(event, kClearWithSleepers)) {
            status = STATUS_SUCCESS;
            break;
        }
        auto remaining = Remaining(deadline);
        if (Expired(remaining))
            break;
        LONG clear = kClear;
        if (!state.compare_exchange_strong(clear, kClearWithSleepers, std::memory_order_seq_cst,
                                           std::memory_order_seq_cst) &&
            clear != kClearWithSleepers)
            continue; // signalled meanwhile
        FutexWait(&event->State, kClearWithSleepers, remaining);
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return status;
}

// A thread object: wait until its state word says it has ended.
NTSTATUS WaitForThread(LONG* words, const std::optional<Clock::time_point>& deadline) {
    auto state = Word(words[1]);
    for (;;) {
        if (state.load(std::memory_order_acquire) != 0)
            return STATUS_SUCCESS;
        auto remaining = Remaining(deadline);
        if (Expired(remaining))
            return STATUS_TIMEOUT;
        FutexWait(&words[1], 0, remaining);
    }
}

std::string Address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// What a report says of a dispatcher object: its kind, address and where it lives.
std::string DescribeObject(const void* object) {
    const LONG type = Word(*static_cast<LONG*>(const_cast<void*>(object))).load();
    const char* kind = type == DISPATCHER_TYPE_THREAD ? "thread object"
                       : type == NotificationEvent    ? "notification event"
                                                      : "synchronization event";
    const std::string where = DeviceExtensionHolding(object);
    return std::string(kind) + " " + Address(object) + (where.empty() ? "" : " " + where);
}

// The code that waits, as "<function> in <module>" ("?" for what has no exported name).
std::string DescribeWaiter(const void* caller) {
    Dl_info info{};
    const char* function =
        caller != nullptr && dladdr(caller, &info) != 0 && info.dli_sname ? info.dli_sname : "?";
    const std::string module = ModuleNameAt(caller);
    return std::string(function) + " in " + (module.empty() ? "?" : module);
}

// "24 hours", "1 minute".
std::string SpanName(std::chrono::minutes span) {
    const bool hours = span.count() % 60 == 0;
    const long long count = hours ? span.count() / 60 : span.count();
    return std::to_string(count) + (hours ? " hour" : " minute") + (count == 1 ? "" : "s");
}

// How long a kernel-mode wait without a timeout may last, in the platform's time, before the
// verifier reports it. No code of a driver or of the platform waits a day for an object another
// part of the system owes it; a client's wait (user mode), which its cancel ends, may, and so
// may an idle worker thread waiting for work (WrQueue), which is not owed anything.
constexpr std::chrono::minutes kWaitReportBound = std::chrono::hours(24);

// A kernel-mode wait without a timeout: waited for at most kWaitReportBound, then reported
// once, naming the waiter and the objects, and waited for without end as it asked.
template <typename Wait>
NTSTATUS WaitReportingHang(const char* call, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                           const LARGE_INTEGER* timeout, const void* caller,
                           std::span<void* const> objects, Wait wait) {
    constexpr std::chrono::minutes bound = kWaitReportBound;
    if (timeout != nullptr || mode != KernelMode || reason == WrQueue || !System::exists())
        return wait(Deadline(timeout));
    LARGE_INTEGER relative;
    relative.QuadPart = -LONGLONG(bound.count()) * 60 * 10'000'000;
    const NTSTATUS status = wait(Deadline(&relative));
    if (status != STATUS_TIMEOUT)
        return status;
    std::string what;
    for (const void* object : objects)
        what += (what.empty() ? "" : ", ") + DescribeObject(object);
    Violation(std::string(call) + " by " + DescribeWaiter(caller) + " has waited " +
              SpanName(bound) + " of platform time, without a timeout, for " + what);
    return wait(std::nullopt);
}

} // namespace
} // namespace nt

using namespace nt;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Word(Event->Type).store(Type, std::memory_order_relaxed);
    Word(Event->Waiters).store(0, std::memory_order_relaxed);
    Word(Event->Reserved).store(0, std::memory_order_relaxed);
    Word(Event->State).store(State ? kSignalled : kClear, std::memory_order_release);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    bool synchronization =
        Word(Event->Type).load(std::memory_order_relaxed) == SynchronizationEvent;
    const LONG previous = Word(Event->State).exchange(kSignalled, std::memory_order_seq_cst);
    // Nothing of the event is read after the store: a waiter that sees the new state may
    // return and free the event at once (a completion event on its stack, say). A wake on a
    // futex word nobody sleeps on any more is harmless.
    if (previous == kClearWithSleepers)
        FutexWake(&Event->State, synchronization ? 1 : INT_MAX);
    WakeMultiWaiters();
    return previous == kSignalled ? 1 : 0;
}

// Clearing leaves a sleeper's mark alone: the event is not signalled either way, and the next
// set must still wake the sleeper.
void KeClearEvent(PRKEVENT Event) {
    LONG signalled = kSignalled;
    Word(Event->State)
        .compare_exchange_strong(signalled, kClear, std::memory_order_acq_rel,
                                 std::memory_order_acquire);
}

LONG KeResetEvent(PRKEVENT Event) {
    LONG signalled = kSignalled;
    return Word(Event->State)
                   .compare_exchange_strong(signalled, kClear, std::memory_order_acq_rel,
                                            std::memory_order_acquire)
               ? 1
               : 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return Word(Event->State).load(std::memory_order_acquire) == kSignalled ? 1 : 0;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(Alertable);
    if (!Timeout || Timeout->QuadPart != 0)
        CheckMayWait("KeWaitForSingleObject");
    auto* words = static_cast<LONG*>(Object);
    LONG type = Word(words[0]).load(std::memory_order_relaxed);
    void* const objects[1] = {Object};
    const void* caller = __builtin_return_address(0);
    switch (type) {
    case NotificationEvent:
    case SynchronizationEvent:
        return WaitReportingHang("KeWaitForSingleObject", WaitReason, WaitMode, Timeout, caller,
                                 objects, [Object](const auto& deadline) {
                                     return WaitForEvent(static_cast<KEVENT*>(Object), deadline);
                                 });
    case DISPATCHER_TYPE_THREAD:
        return WaitReportingHang(
            "KeWaitForSingleObject", WaitReason, WaitMode, Timeout, caller, objects,
            [words](const auto& deadline) { return WaitForThread(words, deadline); });
    default:
        Violation("KeWaitForSingleObject on an object of unknown type " + std::to_string(type));
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout, PVOID WaitBlockArray) {
    UNREFERENCED_PARAMETER(Alertable);
    if (Count == 0 || Count > THREAD_WAIT_OBJECTS || WaitType != WaitAny ||
        WaitBlockArray != nullptr) {
        Violation("KeWaitForMultipleObjects: only WaitAny on 1 to " +
                  std::to_string(THREAD_WAIT_OBJECTS) + " events without wait blocks");
        return STATUS_INVALID_PARAMETER;
    }
    KEVENT* events[THREAD_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; i++) {
        const LONG type = Word(*static_cast<LONG*>(Object[i])).load(std::memory_order_relaxed);
        if (type != NotificationEvent && type != SynchronizationEvent) {
            Violation("KeWaitForMultipleObjects on an object that is not an event");
            return STATUS_INVALID_PARAMETER;
        }
        events[i] = static_cast<KEVENT*>(Object[i]);
    }
    if (!Timeout || Timeout->QuadPart != 0)
        CheckMayWait("KeWaitForMultipleObjects");
    return WaitReportingHang(
        "KeWaitForMultipleObjects", WaitReason, WaitMode, Timeout, __builtin_return_address(0),
        std::span<void* const>(Object, Count), [&events, Count](const auto& deadline) {
            return WaitForAnyEvent(std::span<KEVENT* const>(events, Count), deadline);
        });
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (!Interval)
        return STATUS_INVALID_PARAMETER;
    LONGLONG value = Interval->QuadPart;
    if (value != 0)
        CheckMayWait("KeDelayExecutionThread");
    if (value < 0)
        std::this_thread::sleep_for(ScaledInterval(value));
    else if (value > 0)
        std::this_thread::sleep_for(RealTimeUntil(value));
    else
        std::this_thread::yield();
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = PlatformTime();
}

ULONGLONG KeQueryInterruptTime() {
    return ULONGLONG(PlatformInterruptTime());
}
