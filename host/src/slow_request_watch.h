// Lets a connection's reader run the request it read on its own thread without leaving the
// connection unread for long.
//
// Most requests are short: run by the thread that read them, the reply goes out without a
// hand-over between threads, and the thread reads on. A request may also wait in the driver
// for as long as its client likes (a cache drive's lock, a followed log) while the client sends
// more, a cancel say. So the reader tells the watch before it runs a request; should the
// request still run after the watch's patience, the watch starts a new reader on a thread of
// the pool, and the request's thread leaves the reading to it once the request ends.
//
// The watch's thread looks once every patience while requests come or one it watches runs, and
// sleeps for good once neither has been so for a few looks; the first request after that
// wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "worker_pool.h"

namespace kilnar_host::detail {

class SlowRequestWatch {
public:
    using Clock = std::chrono::steady_clock;

    SlowRequestWatch(WorkerPool& workers, Clock::duration patience);
    ~SlowRequestWatch() { stop(); }
    SlowRequestWatch(const SlowRequestWatch&) = delete;
    SlowRequestWatch& operator=(const SlowRequestWatch&) = delete;

private:
    struct Watched {
        Clock::time_point since;      // when the request started
        std::function<void()> readOn; // starts a new reader of the connection
        bool takenOver = false;       // the watch has given the reading to another thread
    };

public:
    using Ticket = std::list<Watched>::iterator;

    // A reader is about to run a request. Should the request take longer than the patience,
    // `readOn` runs on a thread of the pool to read in its place.
    [[nodiscard]] Ticket begin(std::function<void()> readOn);
    // The request has ended: true when its thread reads on, false when another thread does.
    [[nodiscard]] bool end(Ticket ticket);

    // Ends the watch's thread. Only once the connections have ended: a connection whose
    // reader the watch still owes would never end.
    void stop();

private:
    void watch();
    // Starts the readers owed; those the pool cannot start now stay owed. mutex_ not held.
    void startReaders(std::vector<std::function<void()>>& owed);

    WorkerPool& workers_;
    const Clock::duration patience_;
    std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    // Requests running on their readers' threads, oldest first, and those whose reading the
    // watch has given to another thread.
    std::list<Watched> watched_;
    std::list<Watched> takenOver_;
    std::vector<std::function<void()>> owed_; // readers the pool could not start yet
    uint64_t begun_ = 0;                      // requests begun so far
    bool asleep_ = false; // the watch's thread waits for the next request, not a tick
    bool stopping_ = false;
    std::thread thread_; // last: starts once everything above exists
};

} // namespace kilnar_host::detail
