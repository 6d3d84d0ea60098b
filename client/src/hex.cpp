/*
 * Converts bytes to lowercase hex and back, and formats dumps and 32-bit values for reading.
 * FromHex accepts what ToHex writes, and also upper case and separators between pairs.
 */
#include "hex.h"

#include <cctype>
#include <cstdio>

namespace kilnar_cli {

std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between bytes. "12 34" gives two bytes, while "1 2"
    // is refused because the blank arrives with a digit pending. Empty text gives an empty vector.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '\t') {
            if (high >= 0)
                return std::nullopt; // a separator inside a byte
            continue;
        }
        // The cast is needed because the ctype functions are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

std::string HexDump(std::span<const uint8_t> bytes) {
    std::string text;
    char line[32];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        snprintf(line, sizeof(line), "%08zx ", at);
        text += line;
        // The last line may be shorter: 20 bytes give a full line and one of four.
        for (size_t i = at; i < at + 16 && i < bytes.size(); i++) {
            snprintf(line, sizeof(line), " %02x", bytes[i]);
            text += line;
        }
        text += '\n';
    }
    return text;
}

std::string Hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

} // namespace kilnar_cli
