// Sense data as people read it: key, ASC and ASCQ, and a few words for the common ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kilnar_cli {

struct DecodedSense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    std::string text; // "write error"; the key's name when the code is not one we know
};

// Fixed-format sense (response code 70h or 71h, at least 14 bytes); nullopt for anything else,
// which includes the all-zero bytes of a record that holds no sense.
[[nodiscard]] std::optional<DecodedSense> DecodeSense(std::span<const uint8_t> sense);

// "03/0c/00 write error"
[[nodiscard]] std::string SenseSummary(const DecodedSense& sense);

} // namespace kilnar_cli
