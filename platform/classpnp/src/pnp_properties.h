// What plug and play records for a SCSI logical unit: instance path and device properties.
// Internal to the library.
#pragma once

#include <string>

#include "scsiport/bus.h"

namespace pnp::detail {

// SCSI\<Type>&Ven_<vendor>&Prod_<product>\<port>&<path>&<target>&<lun>
std::string InstancePath(const scsiport::ScsiBus::Unit& unit);

// Stores HardwareID, CompatibleIDs, FriendlyName, DeviceDescription, LocationInformation,
// EnumeratorName, BusNumber and Address of the unit's PDO.
void RecordProperties(const scsiport::ScsiBus::Unit& unit,
                      const std::vector<std::string>& hardwareIds);

} // namespace pnp::detail
