// The recording job's status record as the CLI shows it: every field by name, for people or
// as JSON. Used by `kilnar status` and by `kilnar record` for its final status.
#pragma once

#include <nlohmann/json.hpp>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {

[[nodiscard]] nlohmann::json StatusJson(const RECORDING_STATUS& record);
// One field a line, sense decoded, the failed command in hex.
void PrintStatus(const RECORDING_STATUS& record);

} // namespace kilnar_cli
