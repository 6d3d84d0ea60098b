// What kilnard asks a recorder for itself, for its burn records and its clients' cache-drive
// locks: through a reference to the device (no open the driver would see) and the driver's
// pass-through, as the system (its own user), with its own memory as the client's. Each query
// returns nullopt when the device cannot be opened or the command fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_host::detail {

// Gives back the lock of the cache-drive record the device is bound to; false when the device
// cannot be reached or has no record bound.
bool ReleaseCacheDriveLock(std::string_view device);
// The job's status record.
[[nodiscard]] std::optional<RECORDING_STATUS> QueryRecordingStatus(std::string_view device);
// The unit serial number of VPD page 0x80, trimmed; "" when the unit has none.
[[nodiscard]] std::optional<std::string> QueryUnitSerial(std::string_view device);
// READ BUFFER CAPACITY: the drive buffer's size and its free bytes.
[[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>>
QueryBufferCapacity(std::string_view device);
// READ DISC INFORMATION as JSON: status, last session state, erasable, sessions, tracks.
[[nodiscard]] std::optional<nlohmann::json> QueryDiscInformation(std::string_view device);

} // namespace kilnar_host::detail
