// The host's JSON answers as the library's records.
#pragma once

#include <string_view>
#include <vector>

#include "kilnar/client.h"

namespace kilnar::detail {

// Throw Error for text that is not the JSON the host sends.
[[nodiscard]] std::vector<DeviceInfo> ParseDevices(std::string_view json);
[[nodiscard]] std::vector<EventEntry> ParseEvents(std::string_view json);
[[nodiscard]] std::vector<BurnSummary> ParseBurns(std::string_view json);

} // namespace kilnar::detail
