// Bounds each step of a long randomized run. A step that outlives its limit is a hang: the
// watchdog reports the run (its seed), the step and how long it has lasted, and ends the
// process, since a thread stuck in a wait cannot be unwound from outside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kilnar_test {

class StepWatchdog {
public:
    StepWatchdog(std::string run, std::chrono::seconds limit)
        : run_(std::move(run)), limit_(limit), thread_([this] { watch(); }) {}
    ~StepWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    // A new step begins; its clock starts now.
    void step(std::string name) {
        {
            std::lock_guard lock(mutex_);
            step_ = std::move(name);
            since_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            const auto deadline = since_ + limit_;
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "%s: hung in step \"%s\" for %lld s\n", run_.c_str(),
                             step_.c_str(), static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                std::abort();
            }
            changed_.wait_until(lock, deadline);
        }
    }

    const std::string run_;
    const std::chrono::seconds limit_;
    std::mutex mutex_;                // guards step_, since_, done_
    std::condition_variable changed_; // a step began, or the run ended
    std::string step_ = "start";
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    bool done_ = false;
    std::thread thread_; // last: starts once everything above exists
};

} // namespace kilnar_test
