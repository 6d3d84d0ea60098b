// Every key of the host's configuration file with its type, default, range and meaning. The
// parser accepts exactly the keys listed here, and the manual page kilnard.toml(5) is written
// from this table, so that neither can name a key the other does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kilnar_host/host_config.h"

namespace kilnar_host {

struct ConfigKey {
    std::string_view table; // "host", "volume", "device", "device.faults"
    std::string_view name;
    std::string_view type;    // how the value is written: "string", "integer", "true or false"
    std::string defaultValue; // as TOML writes it; empty: what `absent` says
    std::string range;        // the values accepted; empty: any of the type
    std::string_view meaning;
    std::string_view absent = ""; // what leaving the key out means, when it has no default
};

// The tables in the order the page describes them, each with its keys in order.
[[nodiscard]] const std::vector<ConfigKey>& ConfigKeys();
[[nodiscard]] std::vector<std::string_view> ConfigKeyNames(std::string_view table);

// The [host] table's limits: one row per key, for the parser and the table above.
struct LimitKey {
    std::string_view name;
    uint64_t HostLimits::*wide = nullptr;   // one of the two is set
    uint32_t HostLimits::*narrow = nullptr; //
    std::string_view meaning;
};
[[nodiscard]] const std::vector<LimitKey>& LimitKeys();

} // namespace kilnar_host
