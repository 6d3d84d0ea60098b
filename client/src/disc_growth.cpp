/*
 * Works out, from a disc state the caller has already read, where a next session would go and how
 * much room is left. Both functions split on the profile: an overwritable medium is measured by
 * the ISO volume found at LBA 0, any other by what the drive reports. A missing profile takes the
 * second path.
 */
#include "disc_growth.h"

#include <algorithm>

#include <fmt/format.h>

#include "iso_volume.h"
#include "medium_check.h"

namespace kilnar_cli {

std::optional<GrowthPoint> ReadGrowthPoint(kilnar::Device& device,
                                           const std::optional<uint16_t>& profile,
                                           const DiscState& disc, std::string& failure) {
    if (profile && IsOverwritable(*profile)) {
        // Here Complete is the state that lets the work go on, whereas on the sequential path
        // below the same status is a refusal.
        if (disc.status != DiscStatus::Complete) {
            failure = "the disc is not formatted: format it first (kilnar format)";
            return std::nullopt;
        }
        const auto volume = ReadDiscVolume(device, 0);
        if (!volume) {
            failure = "the disc holds no ISO 9660 file system at LBA 16: its first recording "
                      "needs no -C";
            return std::nullopt;
        }
        // With a 64 KiB boundary every 32 blocks, a volume of 1000 blocks gives 0 and 1024.
        return GrowthPoint{0, NextSuperblockBoundary(volume->blocks)};
    }
    switch (disc.status) {
    case DiscStatus::Blank:
        failure = "the disc is blank: its first session needs no -C";
        return std::nullopt;
    case DiscStatus::Complete:
        failure = "the disc is complete (closed): no session can be added to it";
        return std::nullopt;
    case DiscStatus::Appendable:
        break;
    }
    if (!disc.nextWritable) {
        failure = "the drive gives no next writable address for the disc";
        return std::nullopt;
    }
    // The first track of the last session that holds tracks; the next session goes after it.
    const auto open = std::find_if(disc.tracks.begin(), disc.tracks.end(),
                                   [](const TrackInfo& t) { return t.open; });
    // An empty track list must be refused here too, because back() is called on it next.
    if (open != disc.tracks.end() || disc.tracks.empty()) {
        failure = "the disc's last session is still open: close it first (kilnar record --multi "
                  "closes each session it records)";
        return std::nullopt;
    }
    const uint32_t lastSession = disc.tracks.back().session;
    // This relies on tracks being listed in disc order: with sessions 1, 1, 2, 2 it picks the
    // third track, whose start is the last session's start.
    const auto first = std::find_if(disc.tracks.begin(), disc.tracks.end(),
                                    [&](const TrackInfo& t) { return t.session == lastSession; });
    return GrowthPoint{first->start, *disc.nextWritable};
}

std::optional<FreeSpace> ReadFreeSpace(kilnar::Device& device,
                                       const std::optional<uint16_t>& profile,
                                       const DiscState& disc) {
    const DiscRoom room = FreeRoom(device, profile, disc);
    if (!room.freeBlocks)
        return std::nullopt;
    FreeSpace space{*room.freeBlocks, room.freeFrom, std::nullopt};
    if (profile && IsOverwritable(*profile))
        if (const auto volume = ReadDiscVolume(device, 0)) {
            const auto used = uint64_t(NextSuperblockBoundary(volume->blocks));
            space.inUse = used;
            // A volume of 1000 blocks takes 1024 off the free figure. The subtraction is unsigned,
            // so a file system reaching past that figure must give 0 rather than wrap around.
            space.blocks = space.blocks > used ? space.blocks - used : 0;
        }
    return space;
}

} // namespace kilnar_cli
