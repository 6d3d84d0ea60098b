/*
 * One thread alternates between waiting a period and making a round trip through the host's
 * socket. A pass feeds the service manager's watchdog and asks the callback for the status line; a
 * failure withholds the feed and puts the problem in the status instead. The destructor sets the
 * stop flag under the mutex, wakes the thread and joins it. The manager is held by reference, so
 * it must outlive this object.
 */
#include "health_watch.h"

#include "self_check.h"
#include "service_log.h"

namespace kilnar_host::service {

std::chrono::milliseconds HealthWatch::PeriodFor(const ServiceManager& manager) {
    // With an interval of 30 s the period is 10 s: up to 10 s of waiting and 10 s of checking
    // leave 10 s to spare.
    if (const auto interval = manager.watchdogInterval())
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 3));
    return std::chrono::seconds(5);
}

HealthWatch::HealthWatch(const ServiceManager& manager, std::filesystem::path socket,
                         std::function<std::string()> describe)
    : manager_(manager), socket_(std::move(socket)), describe_(std::move(describe)),
      period_(PeriodFor(manager)), thread_([this] { run(); }) {}

HealthWatch::~HealthWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HealthWatch::run() {
    std::string said;
    bool failing = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, period_, [this] { return stop_; }))
                return;
        }
        // The check may take up to a period; the keep-alive that follows it is still in time.
        const std::string problem = SocketAnswers(socket_, period_);
        std::string status;
        if (problem.empty()) {
            if (manager_.watchdogInterval())
                manager_.watchdog();
            // The log gets a line when the outcome changes, not one per period.
            if (failing)
                Say(Priority::Notice, "kilnard: the health check passes again");
            failing = false;
            status = describe_();
        } else {
            if (!failing)
                Say(Priority::Warning, "kilnard: the health check failed: " + problem);
            failing = true;
            status = "the health check fails: " + problem;
        }
        if (status != said)
            manager_.status(status);
        said = status;
    }
}

} // namespace kilnar_host::service
