// The unit's status line (systemctl status): what is recording, and what the recorders have
// done since kilnard started.
#pragma once

#include <cstddef>
#include <string>

#include "kilnar_host/activity.h"

namespace kilnar_host::service {

// "recording on rec0 (45%), rec1; 3 recorders; 12 discs recorded, 1 failed since the start",
// or "idle; 3 recorders; ...".
[[nodiscard]] std::string StatusLine(const Activity::Snapshot& activity, size_t recorders);

} // namespace kilnar_host::service
