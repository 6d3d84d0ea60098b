/*
 * Matches one user-given string against several spellings of each device and returns the first hit
 * in list order.
 */
#include "device_lookup.h"

namespace kilnar_cli {

std::optional<kilnar::DeviceInfo> FindDevice(const std::vector<kilnar::DeviceInfo>& devices,
                                             const std::string& device) {
    for (const auto& listed : devices) {
        // The number compares as decimal text, so "0" matches device 0 but "00" does not.
        const bool named = (!listed.name.empty() &&
                            (listed.name == device || listed.name == "\\Device\\" + device)) ||
                           (listed.number && std::to_string(*listed.number) == device) ||
                           (!listed.link.empty() && listed.link == device) ||
                           listed.target == device;
        if (named)
            return listed;
    }
    return std::nullopt;
}

} // namespace kilnar_cli
