// The recording job's status record as the CLI shows it: every field by name, for people or
// as JSON. Used by `kilnar status` and by `kilnar record` for its final status.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {

// The driver counts the blocks of each finished packet but the job's last
// (blocksBeforeLastPacket); `blocksWritten`, when the caller knows it, is what a completed job
// wrote in all. The sense data of the device's last command is shown only for a job that has not
// completed: after a completed job it tells of nothing the job did.
[[nodiscard]] nlohmann::json StatusJson(const RECORDING_STATUS& record,
                                        std::optional<uint64_t> blocksWritten = std::nullopt);
// One field a line, sense decoded, the failed command in hex.
void PrintStatus(const RECORDING_STATUS& record,
                 std::optional<uint64_t> blocksWritten = std::nullopt);

} // namespace kilnar_cli
