// kilnard's word to systemd through sd_notify (libsystemd): ready once it serves, a status
// line, the watchdog's keep-alive, and stopping. Started by anything else (no NOTIFY_SOCKET in
// its environment), every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kilnar_host::service {

class ServiceManager {
public:
    // Reads whether the unit has a watchdog for this process (WATCHDOG_USEC, WATCHDOG_PID).
    ServiceManager();

    void ready(const std::string& status) const;
    void status(const std::string& status) const;
    void watchdog() const;
    void stopping(const std::string& status) const;
    // How often the unit wants to hear WATCHDOG=1 at the latest; none without a watchdog.
    [[nodiscard]] std::optional<std::chrono::microseconds> watchdogInterval() const {
        return watchdog_;
    }

private:
    void notify(const std::string& state) const;
    std::optional<std::chrono::microseconds> watchdog_;
};

} // namespace kilnar_host::service
