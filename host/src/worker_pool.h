// The threads that run client requests. Starting a thread for each request costs more than a
// short request itself, so a thread that has finished one waits for the next.
//
// A request may wait in the driver for as long as it likes (a cache-drive lock, a followed
// trace), so a task never waits for a thread: when no thread is idle, a new one starts. Of the
// threads that go idle, at most `maxIdle` stay; the others end and are joined by the next run
// or by the pool's end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kilnar_host::detail {

class WorkerPool {
public:
    explicit WorkerPool(size_t maxIdle) : maxIdle_(maxIdle) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on an idle thread, or on a new one. Throws std::system_error when no thread
    // is idle and none can be started, or the pool has stopped; the task is then not run.
    void run(std::function<void()> task);
    // Waits for the tasks handed in so far, then ends every thread. Later runs are refused.
    void stop();

    [[nodiscard]] size_t threads() const;
    [[nodiscard]] size_t idle() const;

private:
    using Threads = std::list<std::thread>;

    void work(Threads::iterator self);
    // Threads that have ended, to be joined outside the lock. mutex_ held.
    std::vector<std::thread> takeEndedLocked();

    const size_t maxIdle_;
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_; // handed in, not yet taken by a thread
    size_t idle_ = 0;                         // threads waiting on wake_
    bool stopping_ = false;
    Threads threads_;                      // every thread started and not yet joined
    std::vector<Threads::iterator> ended_; // threads that have left work()
};

} // namespace kilnar_host::detail
