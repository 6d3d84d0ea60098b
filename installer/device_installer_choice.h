// Which device installer UpdateDriverForPlugAndPlayDevicesA asks: the running host of the
// system root, once the host's admin operations are reachable from here; until then no host.
#pragma once

#include <filesystem>
#include <memory>

#include "win32/environment.h"

namespace installer {

[[nodiscard]] std::shared_ptr<win32::DeviceInstaller>
MakeDeviceInstaller(const std::filesystem::path& root);

} // namespace installer
