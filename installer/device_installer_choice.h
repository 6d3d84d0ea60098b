// Which device installer UpdateDriverForPlugAndPlayDevicesA asks: the running kilnard at
// `hostSocket`, or when that is empty at $KILNAR_HOST, else /run/kilnar/kilnard.sock. A host
// that does not answer has no devices to update.
#pragma once

#include <memory>
#include <string>

#include "host_device_installer.h"

namespace installer {

[[nodiscard]] std::shared_ptr<HostDeviceInstaller>
MakeDeviceInstaller(const std::string& hostSocket);

} // namespace installer
