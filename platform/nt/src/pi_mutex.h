// A mutex with priority inheritance, for the locks every request passes through: a real-time
// thread that waits for it lends its priority to an ordinary holder, which real-time work
// could otherwise keep off the processor for as long as it runs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace nt {

class PiMutex {
public:
    PiMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    // A holder keeps it for a few map operations: a waiter that tries a little first takes it
    // as it comes free. One that blocks at once queues in the kernel, and a priority-
    // inheriting unlock then hands the mutex to it while it is still asleep, so that every
    // other thread wanting it waits for that one's wake-up too (a convoy, with the CPU idle).
    void lock() {
        if (pthread_mutex_trylock(&mutex_) == 0)
            return;
        contended_.fetch_add(1, std::memory_order_relaxed);
        for (int attempt = 1; attempt < kSpins; attempt++) {
            if (pthread_mutex_trylock(&mutex_) == 0)
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        pthread_mutex_lock(&mutex_);
    }
    bool try_lock() {
        return pthread_mutex_trylock(&mutex_) == 0;
    }
    void unlock() {
        pthread_mutex_unlock(&mutex_);
    }
    // How many times lock() found it held by another thread (each such call counts once,
    // however long it waited): whether threads meet here at all.
    uint64_t contended() const {
        return contended_.load(std::memory_order_relaxed);
    }

private:
    // About 10 us of tries at most: a sixteen-recorder tower recorded without an underrun in
    // its volume variant in every run at this count and in none without the tries.
    static constexpr int kSpins = 128;
    pthread_mutex_t mutex_;
    std::atomic<uint64_t> contended_{0};
};

} // namespace nt
