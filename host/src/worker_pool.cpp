/*
 * `run` either queues a task for a thread already waiting or starts a thread with the task as its
 * first. After a task a thread loops in `work`: it takes queued tasks, then ends if the pool is
 * stopping or enough threads are idle, else waits. A thread cannot join itself, so one that ends
 * early leaves its iterator in `ended_` for a later `run` to join.
 */
#include "worker_pool.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace kilnar_host::detail {

void WorkerPool::stop() {
    Threads threads;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        // Taken out so the joins happen without the lock, which the threads need to finish. A
        // second `stop` finds the list empty.
        threads.swap(threads_);
        ended_.clear();
    }
    // A thread takes every task left before it sees the pool stopping.
    for (auto& thread : threads)
        thread.join();
}

void WorkerPool::run(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            throw std::system_error(ESHUTDOWN, std::generic_category(), "the server has stopped");
        ended = takeEndedLocked();
        // Every queued task needs an idle thread of its own to take it.
        if (tasks_.size() < idle_) {
            tasks_.push_back(std::move(task));
            wake_.notify_one();
        } else {
            threads_.emplace_front();
            // The new thread cannot get past the lock in `work` until `*self` has been assigned,
            // as `run` still holds the mutex.
            const auto self = threads_.begin();
            try {
                *self = std::thread([this, self, first = std::move(task)]() mutable {
                    first();
                    first = nullptr; // what it holds goes before the thread is counted idle
                    work(self);
                });
            } catch (...) {
                threads_.erase(self);
                throw;
            }
        }
    }
    for (auto& thread : ended)
        thread.join();
}

void WorkerPool::work(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            // Destroys what the task holds while the lock is still released.
            task = nullptr;
            lock.lock();
            continue;
        }
        // Tested before the idle limit: once `stop` has emptied `threads_`, an entry in `ended_`
        // would make `threads()` subtract from nothing.
        if (stopping_)
            return; // the pool's end joins it
        // With `maxIdle_` 2, a third thread that runs out of work ends instead of waiting.
        if (idle_ >= maxIdle_) {
            ended_.push_back(self);
            return;
        }
        ++idle_;
        wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
    }
}

std::vector<std::thread> WorkerPool::takeEndedLocked() {
    std::vector<std::thread> ended;
    for (const auto it : ended_) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
    }
    ended_.clear();
    return ended;
}

size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - ended_.size();
}

size_t WorkerPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

} // namespace kilnar_host::detail
