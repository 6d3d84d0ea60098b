// kilnard's health check on a clock of its own: the socket's round trip (self_check.h) each
// period; while it passes, the unit's watchdog is fed, and the status line is said again when
// it changed. When it fails, the watchdog goes hungry (systemd then acts as the unit says) and
// the status says why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service_manager.h"

namespace kilnar_host::service {

class HealthWatch {
public:
    // `describe` gives the status line; it is called on the watch's thread.
    HealthWatch(const ServiceManager& manager, std::filesystem::path socket,
                std::function<std::string()> describe);
    // Stops the watch: no check or keep-alive after it returns.
    ~HealthWatch();
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    // A third of the watchdog's interval (so that a slow check still leaves time), else 5 s
    // for the status line alone.
    [[nodiscard]] static std::chrono::milliseconds PeriodFor(const ServiceManager& manager);

private:
    void run();

    const ServiceManager& manager_;
    const std::filesystem::path socket_;
    const std::function<std::string()> describe_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_; // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_; // last: it starts once everything above is set
};

} // namespace kilnar_host::service
