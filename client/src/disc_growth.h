// How far the disc in a drive can still grow: the two numbers mkisofs or genisoimage take
// with -C to lay out a next ISO 9660 session (where the last session starts, and where the
// next one will), and the blocks still free. On a medium recorded in sequence they come from
// the drive's track information; a medium written in place has no sessions, and grows from
// the file system at LBA 0 up to the next 64 KiB boundary after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive_queries.h"
#include "kilnar/client.h"

namespace kilnar_cli {

struct GrowthPoint {
    int64_t lastSessionStart = 0;
    int64_t nextWritable = 0;
};

// Nullopt, with `failure` saying why, when the disc takes no next session (blank, complete,
// its last session still open, or written in place without an ISO file system at LBA 0).
[[nodiscard]] std::optional<GrowthPoint> ReadGrowthPoint(kilnar::Device& device,
                                                         const std::optional<uint16_t>& profile,
                                                         const DiscState& disc,
                                                         std::string& failure);

struct FreeSpace {
    uint64_t blocks = 0;
    std::string from; // the drive's answer it comes from
    // Written in place: the file system's end and the blocks after it that a next session
    // may take.
    std::optional<uint64_t> inUse;
};

// Nullopt when the drive reports no free figure for its disc.
[[nodiscard]] std::optional<FreeSpace> ReadFreeSpace(kilnar::Device& device,
                                                     const std::optional<uint16_t>& profile,
                                                     const DiscState& disc);

} // namespace kilnar_cli
