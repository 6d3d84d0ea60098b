// The blocks of the job on a device, as kilnard's burn record of it holds them, for a view of a
// job this command did not start (`kilnar top`, `kilnar status --watch`): the status record
// counts what was written, not what is to be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

// The tracks' and the pre-gap's blocks of the device's current or last job; nullopt when the
// host keeps no record of it or this user may not read it.
[[nodiscard]] std::optional<uint64_t> JobTotalBlocks(kilnar::Client& client,
                                                     const std::string& device);

} // namespace kilnar_cli
