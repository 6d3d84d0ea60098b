// Who may open a configured device, from its configuration and the host's defaults.
#pragma once

#include "kilnar_host/host_config.h"
#include "nt/system.h"

namespace kilnar_host {

// The device's own owner, group and mode, else [host]'s device_owner, device_group (else the
// socket's group, else the host's own) and device_mode. A name is looked up as a user or a
// group; digits are taken as the id. Throws HostError for a name that does not exist.
nt::DeviceSecurity DeviceSecurityOf(const HostConfig& host, const DeviceConfig& device);

} // namespace kilnar_host
