// Finds the listed device a user's DEVICE names, to show its object name and kind. The host
// resolves names itself when a device is opened; this is only for what the CLI prints.
#pragma once

#include <string>
#include <vector>

#include "kilnar/client.h"

namespace kilnar_cli {

// DEVICE as \Device\VeVaveru0, VeVaveru0, 0, an interface link or a target name; nullopt when
// no listed device has it.
[[nodiscard]] std::optional<kilnar::DeviceInfo>
FindDevice(const std::vector<kilnar::DeviceInfo>& devices, const std::string& device);

} // namespace kilnar_cli
