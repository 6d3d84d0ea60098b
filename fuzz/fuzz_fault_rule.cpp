// A fault rule in the command-line form (op=WRITE10,lba=0-99,sense=03/0C/00,...), as
// `kilnar fault` sends it and the host parses it: accepted into a rule or refused with a
// ConfigError.
#include <cstdint>
#include <string_view>

#include "kilnar_host/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto rule = kilnar_host::ParseFaultRule(text);
        (void)rule;
    } catch (const kilnar_host::ConfigError&) {
    }
    return 0;
}
