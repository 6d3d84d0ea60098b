// What the CLI asks a recorder about its disc through the pass-through: the current profile,
// the disc's status and tracks (READ DISC / TRACK INFORMATION), and the write speeds it offers
// (GET PERFORMANCE on DVD, the capabilities page on CD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kilnar/client.h"

namespace kilnar_cli {

inline constexpr uint16_t kProfileCdR = 0x0009;
inline constexpr uint16_t kProfileCdRw = 0x000A;
inline constexpr uint16_t kProfileDvdMinusR = 0x0011;
inline constexpr uint16_t kProfileDvdMinusRwOverwrite = 0x0013;
inline constexpr uint16_t kProfileDvdMinusRw = 0x0014;
inline constexpr uint16_t kProfileDvdMinusRDl = 0x0015;
inline constexpr uint16_t kProfileDvdPlusRw = 0x001A;
inline constexpr uint16_t kProfileDvdPlusR = 0x001B;
inline constexpr uint16_t kProfileDvdPlusRDl = 0x002B;
inline constexpr uint16_t kProfileBdR = 0x0041;
inline constexpr uint16_t kProfileBdRe = 0x0043;

[[nodiscard]] std::optional<uint16_t> CurrentProfile(kilnar::Device& device);
[[nodiscard]] bool IsCdProfile(uint16_t profile);
[[nodiscard]] bool IsBdProfile(uint16_t profile);
// "CD-R", "DVD+R", ... or the number in hex.
[[nodiscard]] std::string ProfileName(uint16_t profile);

enum class DiscStatus { Blank, Appendable, Complete };
[[nodiscard]] const char* DiscStatusName(DiscStatus status);

struct TrackInfo {
    uint32_t number = 0;
    uint32_t session = 0;
    int64_t start = 0;
    uint32_t size = 0; // blocks recorded (or reserved)
    bool blank = false;
    bool open = false;                   // recorded and still writable: not closed yet
    std::optional<int64_t> nextWritable; // when the drive says it is valid
    uint32_t freeBlocks = 0;             // from the next writable address on, as the drive says
};

struct DiscState {
    DiscStatus status = DiscStatus::Blank;
    uint32_t sessions = 0;  // sessions holding data
    uint32_t lastTrack = 0; // the last track of the last session (the invisible one if empty)
    std::optional<int64_t> nextWritable;
    std::vector<TrackInfo> tracks; // recorded tracks, in order
    // The track a next recording writes into (the invisible or the incomplete one), as READ
    // TRACK INFORMATION describes it; nullopt when the drive names none.
    std::optional<TrackInfo> writable;
    // READ DISC INFORMATION's last possible start of the lead-out, as an LBA; nullopt on a
    // complete disc or when the drive leaves it unset.
    std::optional<int64_t> lastLeadOutStart;
};

// Nullopt when the drive answers READ DISC INFORMATION with an error (no disc, not an MMC
// recorder); `failure` then says why.
[[nodiscard]] std::optional<DiscState> ReadDiscState(kilnar::Device& device, std::string& failure);

struct WriteSpeeds {
    std::vector<uint32_t> offered; // kilobytes (1000 bytes) per second, fastest first
    std::optional<uint32_t> current;
};
[[nodiscard]] WriteSpeeds ReadWriteSpeeds(kilnar::Device& device, uint16_t profile);

// 1x in kilobytes per second: CD 176.4, DVD 1385, BD 4495.
[[nodiscard]] double SpeedOf1x(uint16_t profile);

// What a failed command says, for people.
[[nodiscard]] std::string CommandFailure(const char* command, const kilnar::ScsiResult& result);

} // namespace kilnar_cli
