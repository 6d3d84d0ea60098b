// ISO 9660 as a growing file system needs it: the primary volume descriptor of a session (its
// volume space size and root directory), where an image made with mkisofs -C for a later
// session was laid out to go, and the superblock a disc written in place takes from its newest
// session: its system area and its volume descriptors, up to their terminator, all within the
// first 64 KiB. The blocks after the terminator stay as the first session wrote them: they
// hold its path tables, directories and files, which the grown file system still uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kilnar/client.h"

namespace kilnar_cli {

inline constexpr uint32_t kIsoSector = 2048;
// The system area and the volume descriptors after it lie in the first 64 KiB.
inline constexpr uint32_t kSuperblockBlocks = 32;

struct IsoVolume {
    uint32_t blocks = 0;     // the volume space size
    uint32_t rootExtent = 0; // the root directory's first block
};

// The primary volume descriptor in `block` (2048 bytes), or nullopt when it is none.
[[nodiscard]] std::optional<IsoVolume> ParsePrimaryVolume(std::span<const uint8_t> block);

// The primary volume descriptor of the session at `sessionStart` on the disc in the drive, read
// through the pass-through; nullopt when there is none (or it cannot be read).
[[nodiscard]] std::optional<IsoVolume> ReadDiscVolume(kilnar::Device& device, int64_t sessionStart);

// The disc block an ISO image was laid out to start at: 0 for a first session; for a session
// made with mkisofs -C a,b, b. Found from the root directory's "." entry, which names its own
// block: the image holds it at some offset, and the difference is where the image starts.
// Nullopt when the file holds no ISO 9660 file system.
[[nodiscard]] std::optional<uint32_t> IsoSessionStart(const std::filesystem::path& image);

// The next 64 KiB boundary from `block`: where a session after a file system of `block`
// blocks starts on a disc written in place.
[[nodiscard]] inline int64_t NextSuperblockBoundary(int64_t block) {
    return (block + kSuperblockBlocks - 1) / kSuperblockBlocks * kSuperblockBlocks;
}

// The blocks of the system area and the volume descriptor set up to its terminator, in the
// first 64 KiB of a session (`blocks`, from its first block); nullopt when the set ends past
// them or has no terminator.
[[nodiscard]] std::optional<uint32_t> SuperblockLength(std::span<const uint8_t> blocks);

// The superblock of a grown file system, from the first blocks of its newest session: every
// volume descriptor's volume space size (primary and supplementary) made to reach the
// session's end, so that the file system at LBA 0 spans all sessions.
void PatchSuperblock(std::span<uint8_t> superblock, uint32_t sessionEnd);

} // namespace kilnar_cli
