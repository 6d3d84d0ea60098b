// Bytes as hex text and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar_cli {

[[nodiscard]] std::string ToHex(std::span<const uint8_t> bytes); // "12000000"
// Hex digits in pairs; blanks, ':' and '-' between bytes are allowed. nullopt when malformed.
[[nodiscard]] std::optional<std::vector<uint8_t>> FromHex(std::string_view text);
// Lines of 16 bytes with their offset, for people.
[[nodiscard]] std::string HexDump(std::span<const uint8_t> bytes);
[[nodiscard]] std::string Hex32(uint32_t value); // "0x00CD21C8"

} // namespace kilnar_cli
