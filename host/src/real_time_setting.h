// Whether the host runs the recorders' writers in the real-time class: as the configuration
// asks (left out: yes, unless KILNAR_REAL_TIME_PRIORITIES in the environment says false), as
// far as the process may. Without it a busy machine can keep a writer from its drive long
// enough for the buffer to run dry, so the host says so.
#pragma once

#include <optional>
#include <string>

namespace kilnar_host {

struct RealTimeSetting {
    bool on = false;
    bool refused = false; // asked for, and the process may not have it
    std::string note;     // why it is off and what that risks, for people; "" when on
};

// Throws HostError when KILNAR_REAL_TIME_PRIORITIES holds something other than true or false.
[[nodiscard]] RealTimeSetting DecideRealTime(std::optional<bool> configured);

} // namespace kilnar_host
