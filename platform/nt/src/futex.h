// Linux futex calls on a LONG state word. Internal to platform/nt.
//
// The word itself is read and written with std::atomic_ref only; these calls just put a thread
// to sleep while the word holds an expected value, and wake sleepers after it changed.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <optional>

#include "nt/types.h"

namespace nt {

// Sleeps while *word == expected, at most `timeout` (forever without one). Returns early on a
// wake, a change of the word, or a signal; the caller re-checks its condition.
inline void FutexWait(LONG* word, LONG expected, std::optional<std::chrono::nanoseconds> timeout) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout) {
        auto ns = timeout->count() < 0 ? 0 : timeout->count();
        ts.tv_sec = time_t(ns / 1000000000);
        ts.tv_nsec = long(ns % 1000000000);
        tsp = &ts;
    }
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
}

inline void FutexWake(LONG* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void FutexWakeAll(LONG* word) {
    FutexWake(word, INT_MAX);
}

} // namespace nt
