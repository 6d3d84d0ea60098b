// What kilnard's burn records say of a device's jobs, for the commands that show a job's end:
// the status record's count leaves out a completed job's last packet, the record does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

// The blocks the device's last job wrote in all, from its burn record once the host has seen
// the job end (it is given a moment); nullopt when the caller may read no such record.
[[nodiscard]] std::optional<uint64_t> LastJobBlocksWritten(kilnar::Client& client,
                                                           const std::string& device);

} // namespace kilnar_cli
