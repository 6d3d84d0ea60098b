/*
 * Turns fixed-format sense bytes into a key, two code bytes and a short text. DecodeSense rejects
 * short or otherwise formatted input, then looks for an exact match of all three bytes and falls
 * back on the key's name. SenseSummary prints the result on one line.
 */
#include "sense.h"

#include <array>

#include "hex.h"

namespace kilnar_cli {
namespace {

struct KnownCode {
    uint8_t key, asc, ascq;
    const char* text;
};

// The codes a recorder reports most; anything else is named by its key alone.
constexpr KnownCode kKnownCodes[] = {
    {0x02, 0x04, 0x08, "not ready, long write in progress"},
    {0x02, 0x3A, 0x00, "not ready, medium not present"},
    {0x03, 0x0C, 0x00, "write error"},
    {0x05, 0x20, 0x00, "invalid command operation code"},
    {0x05, 0x21, 0x00, "logical block address out of range"},
    {0x05, 0x24, 0x00, "invalid field in CDB"},
    {0x06, 0x28, 0x00, "medium may have changed"},
    {0x06, 0x29, 0x00, "power on or reset"},
};

// Indexed by the key, which is masked to four bits, so all 16 entries must stay and keep their
// order.
constexpr std::array<const char*, 16> kKeyNames = {
    "no sense",       "recovered error", "not ready",      "medium error",
    "hardware error", "illegal request", "unit attention", "data protect",
    "blank check",    "vendor specific", "copy aborted",   "aborted command",
    "equal",          "volume overflow", "miscompare",     "reserved",
};

constexpr size_t kFixedSenseLength = 14; // up to and including the ASCQ

} // namespace

std::optional<DecodedSense> DecodeSense(std::span<const uint8_t> sense) {
    if (sense.size() < kFixedSenseLength)
        return std::nullopt;
    // The top bit is the VALID flag, not part of the code: 0xF0 is read as 0x70.
    const uint8_t responseCode = sense[0] & 0x7F;
    if (responseCode != 0x70 && responseCode != 0x71)
        return std::nullopt;
    DecodedSense decoded;
    // The upper bits of this byte are flags, and would overrun kKeyNames if kept.
    decoded.key = sense[2] & 0x0F;
    decoded.asc = sense[12];
    decoded.ascq = sense[13];
    // The fallback text: 03/11/00 stays "medium error", while 03/0c/00 becomes "write error"
    // below.
    decoded.text = kKeyNames[decoded.key];
    for (const auto& known : kKnownCodes) {
        if (known.key == decoded.key && known.asc == decoded.asc && known.ascq == decoded.ascq) {
            decoded.text = known.text;
            break;
        }
    }
    return decoded;
}

std::string SenseSummary(const DecodedSense& sense) {
    const uint8_t bytes[] = {sense.key, sense.asc, sense.ascq};
    return ToHex(std::span(bytes, 1)) + "/" + ToHex(std::span(bytes + 1, 1)) + "/" +
           ToHex(std::span(bytes + 2, 1)) + " " + sense.text;
}

} // namespace kilnar_cli
