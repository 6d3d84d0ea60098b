// The host's configuration file as kilnard reads it at boot and as an administrator's plug
// fragment reaches it: any text either parses into a configuration or is refused with a
// ConfigError.
#include <cstdint>
#include <string_view>

#include "kilnar_host/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto config = kilnar_host::HostConfig::parse(text, "fuzz.toml");
        (void)config;
    } catch (const kilnar_host::ConfigError&) {
    }
    return 0;
}
