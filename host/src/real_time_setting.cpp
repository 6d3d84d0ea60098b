/*
 * Settles whether real-time priorities are on: first what is asked for, by the configuration or
 * else the environment, then whether the process may have them. Whenever they end up off, the note
 * gives the reason and the risk.
 */
#include "real_time_setting.h"

#include <cstdlib>

#include "kilnar_host/host.h"
#include "nt/host_priority.h"

namespace kilnar_host {
namespace {

constexpr const char* kRisk =
    ": recorders without underrun protection may lose discs when the machine is busy";

// What the environment makes the default (a test suite runs its hosts without it).
bool DefaultFromEnvironment() {
    const char* value = std::getenv("KILNAR_REAL_TIME_PRIORITIES");
    if (value == nullptr || *value == '\0' || std::string(value) == "true")
        return true; // an empty value says nothing, as one left out
    // The match is exact: "FALSE" or "0" ends in the throw below.
    if (std::string(value) == "false")
        return false;
    throw HostError(std::string("KILNAR_REAL_TIME_PRIORITIES is \"") + value +
                    "\": expected true or false");
}

} // namespace

RealTimeSetting DecideRealTime(std::optional<bool> configured) {
    RealTimeSetting setting;
    // A configured value keeps the environment from being read, so a malformed variable throws
    // only when the configuration leaves the setting out.
    const bool asked = configured ? *configured : DefaultFromEnvironment();
    if (!asked) {
        setting.note =
            std::string("real-time priorities are off (") +
            (configured ? "real_time_priorities = false" : "KILNAR_REAL_TIME_PRIORITIES=false") +
            ")" + kRisk;
        // Off by choice is not a refusal: `refused` stays false.
        return setting;
    }
    const std::string refusal = nt::RealTimeRefusal();
    // An empty text means the process is permitted.
    setting.on = refusal.empty();
    setting.refused = !setting.on;
    if (setting.refused)
        setting.note = "real-time priorities are not permitted (" + refusal + ")" + kRisk;
    return setting;
}

} // namespace kilnar_host
