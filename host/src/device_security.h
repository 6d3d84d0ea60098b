// Who may open a configured device, from its configuration and the host's defaults.
#pragma once

#include <optional>
#include <string>

#include "kilnar_host/host_config.h"
#include "nt/system.h"

namespace kilnar_host {

// The device's own owner, group and mode, else [host]'s device_owner, device_group (else the
// socket's group, else the host's own) and device_mode. A name is looked up as a user or a
// group; digits are taken as the id. Throws HostError for a name that does not exist.
nt::DeviceSecurity DeviceSecurityOf(const HostConfig& host, const DeviceConfig& device);

// What a device's installation record says of who may open it, each value optional: Owner and
// Group (REG_SZ, a name or an id) and Mode (REG_DWORD). The platform's devices carry an owner,
// a group and a mode, so the record keeps those rather than a binary security descriptor.
struct RecordedSecurity {
    std::optional<std::string> owner;
    std::optional<std::string> group;
    std::optional<uint32_t> mode;

    [[nodiscard]] bool empty() const { return !owner && !group && !mode; }
};

// `configured` with what the record sets. Throws HostError for a name that does not exist.
nt::DeviceSecurity WithRecordedSecurity(nt::DeviceSecurity configured,
                                        const RecordedSecurity& record, const std::string& device);

} // namespace kilnar_host
