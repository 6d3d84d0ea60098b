// sd_notify's state lines; a status line is one line, so line ends in it become blanks.
#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace kilnar_host::service {
namespace {

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

ServiceManager::ServiceManager() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_ = std::chrono::microseconds(usec);
}

void ServiceManager::ready(const std::string& status) const {
    notify("READY=1\nSTATUS=" + OneLine(status));
}

void ServiceManager::status(const std::string& status) const {
    notify("STATUS=" + OneLine(status));
}

void ServiceManager::watchdog() const {
    notify("WATCHDOG=1");
}

void ServiceManager::stopping(const std::string& status) const {
    notify("STOPPING=1\nSTATUS=" + OneLine(status));
}

void ServiceManager::notify(const std::string& state) const {
    // Kept in the environment: every later state goes to the same socket.
    (void)sd_notify(0, state.c_str());
}

} // namespace kilnar_host::service
