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

// Why the source of job `burnId` is not what it was when the job began (its file was written
// while the job read it), from its burn record once the job's reader has let go of the file;
// "" when it held still, or when the caller may read no such record.
[[nodiscard]] std::string SourceChangeOf(kilnar::Client& client, const std::string& burnId);

} // namespace kilnar_cli
