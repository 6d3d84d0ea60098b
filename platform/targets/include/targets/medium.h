// The kinds of disc the emulated recorder takes, by the names configurations and the host's
// views give them, and each one's 1x write speed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace targets {

// The values are kept in disc stores: a kind keeps its number, new kinds take new ones.
enum class MediumKind : uint32_t {
    None = 0,
    CdR = 1,
    DvdMinusR = 2,
    DvdPlusR = 3,
    CdRw = 4,
    DvdMinusRw = 5,
    DvdPlusRw = 6,
    DvdPlusRDl = 7,
    DvdMinusRDl = 8,
    BdR = 9,
    BdRe = 10,
};

// Every kind of disc, None excepted, in the order a configuration's documentation lists them.
[[nodiscard]] std::span<const MediumKind> AllMedia();

// "cd-r", "cd-rw", "dvd-r", "dvd-rw", "dvd+r", "dvd+rw", "dvd+r-dl", "dvd-r-dl", "bd-r",
// "bd-re"; "none" for None.
[[nodiscard]] const char* MediumName(MediumKind kind);
[[nodiscard]] std::optional<MediumKind> MediumFromName(std::string_view name);

// 1x in bytes per second: CD 176,400, DVD 1,385,000, BD 4,495,000 (None: CD's).
[[nodiscard]] uint64_t Speed1xOf(MediumKind kind);

} // namespace targets
