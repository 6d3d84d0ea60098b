/*
 * Each request is a node in one of two lists under `mutex_`. `begin` appends it to `watched_`;
 * once it outlasts the patience, the watch's thread moves the node to `takenOver_` and its
 * `readOn` to `owed_`, which is then handed to the pool with the lock released. `end` erases the
 * node and tells the request's thread which of the two happened. A ticket is a list iterator,
 * which survives that move.
 */
#include "slow_request_watch.h"

#include <system_error>
#include <utility>

namespace kilnar_host::detail {
namespace {

// Looks without a request begun before the watch's thread sleeps until the next one: a burst
// of requests wakes it once.
constexpr uint64_t kIdleTicks = 10;

} // namespace

SlowRequestWatch::SlowRequestWatch(WorkerPool& workers, Clock::duration patience)
    : workers_(workers), patience_(patience), thread_([this] { watch(); }) {}

SlowRequestWatch::Ticket SlowRequestWatch::begin(std::function<void()> readOn) {
    bool wake = false;
    Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        // The time is taken under the lock, so `watched_` stays sorted by start and the watch need
        // only look at its front.
        ticket = watched_.insert(watched_.end(), Watched{Clock::now(), std::move(readOn)});
        ++begun_;
        wake = std::exchange(asleep_, false);
    }
    if (wake)
        wake_.notify_one();
    return ticket;
}

bool SlowRequestWatch::end(Ticket ticket) {
    std::lock_guard lock(mutex_);
    const bool readsOn = !ticket->takenOver;
    (readsOn ? watched_ : takenOver_).erase(ticket);
    return readsOn;
}

void SlowRequestWatch::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SlowRequestWatch::watch() {
    std::unique_lock lock(mutex_);
    uint64_t idleTicks = 0, begunBefore = begun_;
    for (;;) {
        if (stopping_)
            return;
        if (idleTicks >= kIdleTicks && watched_.empty() && owed_.empty()) {
            asleep_ = true;
            // `begin` clears `asleep_` before notifying, so a request begun at any point of
            // falling asleep is not missed.
            wake_.wait(lock, [this] { return !asleep_ || stopping_; });
            idleTicks = 0;
        } else {
            // With a patience of 5 s and an oldest request begun 3 s ago, the next look comes in 2
            // s.
            const auto next = watched_.empty() ? Clock::now() : watched_.front().since;
            wake_.wait_until(lock, next + patience_);
        }
        idleTicks = begun_ == begunBefore && watched_.empty() ? idleTicks + 1 : 0;
        begunBefore = begun_;
        // Oldest first: the look ends at the first still within its patience.
        const auto now = Clock::now();
        while (!watched_.empty() && now - watched_.front().since >= patience_) {
            Watched& request = watched_.front();
            request.takenOver = true;
            owed_.push_back(std::move(request.readOn));
            takenOver_.splice(takenOver_.end(), watched_, watched_.begin());
        }
        if (owed_.empty())
            continue;
        std::vector<std::function<void()>> owed;
        owed.swap(owed_);
        lock.unlock();
        startReaders(owed);
        lock.lock();
        owed_.insert(owed_.end(), std::make_move_iterator(owed.begin()),
                     std::make_move_iterator(owed.end()));
    }
}

void SlowRequestWatch::startReaders(std::vector<std::function<void()>>& owed) {
    while (!owed.empty()) {
        try {
            // Passed as a copy: if the pool throws, the original is still in `owed` for the retry.
            workers_.run(owed.back());
        } catch (const std::system_error&) {
            return; // tried again at the next tick
        }
        owed.pop_back();
    }
}

} // namespace kilnar_host::detail
