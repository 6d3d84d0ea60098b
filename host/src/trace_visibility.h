// Which debug-trace lines a client may read.
#pragma once

#include <string_view>

#include "nt/system.h"

namespace kilnar_host::detail {

// Administrators read every line. Anyone else reads only the per-device lines of the driver
// ("Kilnar[N]: ...") of devices it may open, and of those none that carries an object name of a
// file (\??\... or \DosDevices\...): a job's source names another user's file.
[[nodiscard]] bool TraceLineVisible(std::string_view line, const nt::AccessToken* token,
                                    bool administrator);

} // namespace kilnar_host::detail
