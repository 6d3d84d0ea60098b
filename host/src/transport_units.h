// Real units behind the host's bus: an iSCSI logical unit or a SCSI generic device node.
#pragma once

#include <memory>

#include "kilnar_host/host_config.h"
#include "scsiport/target.h"

namespace kilnar_host {

// Reaches the unit `config` names and asks who it is; throws HostError naming the device when
// it cannot (the reason never carries a CHAP secret).
[[nodiscard]] std::shared_ptr<scsiport::ScsiTarget> MakeTransportUnit(const DeviceConfig& config);

} // namespace kilnar_host
