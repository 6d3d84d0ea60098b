// Where an ISO session goes on the disc in the drive, and what a disc written in place needs
// beyond the job. On a medium recorded in sequence a session made with mkisofs -C a,b must
// start at the disc's next writable address, b. On a medium written in place (DVD+RW,
// restricted-overwrite DVD-RW, BD-RE) a first image goes at LBA 0, and a later session after
// the file system there; once it is written, its system area and volume descriptors become
// the disc's superblock at LBA 0 (with the volume space size reaching the session's end), so
// that the file system at LBA 0 holds every session. The rest of the first 64 KiB stays as the
// first session wrote it: its path tables, directories and files, which the grown file system
// still uses. A restricted-overwrite DVD-RW takes only whole 32 KiB ECC blocks: the job
// records the image's whole ones, and the last blocks go after it, padded with zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "drive_queries.h"
#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct InPlaceWork {
    bool inPlace = false;            // the disc is written in place: no track or session to close
    std::filesystem::path file;      // the image the CLI reads what it writes itself
    uint32_t tailBlocks = 0;         // the image's last blocks, short of a whole ECC block
    uint32_t tailLba = 0;            // where they go
    uint64_t tailFileOffset = 0;     // where they are in the image
    uint32_t unit = 1;               // the blocks a write covers whole (16 on DVD-RW)
    bool superblock = false;         // the session's superblock goes to LBA 0 after the job
    uint32_t superblockBlocks = 0;   // its system area and volume descriptors
    uint64_t sessionStartOffset = 0; // where the session starts in the image
    uint32_t sessionEnd = 0;         // one past the session's last block
};

// Checks where `plan` goes on the disc and trims it to what the drive takes. `failure` is
// empty when the job can go on, otherwise why not (nothing was recorded).
[[nodiscard]] InPlaceWork PlanInPlace(kilnar::Device& device, const std::string& name,
                                      const std::optional<uint16_t>& profile,
                                      const std::optional<DiscState>& disc, SourcePlan& plan,
                                      std::string& failure);

// What was done beyond the job, for people.
[[nodiscard]] std::string InPlaceWords(const InPlaceWork& work);

// After the job on a disc written in place: the drive's buffer flushed, the image's last
// blocks written, the superblock, and a flush again. Empty on success, otherwise what failed.
[[nodiscard]] std::string FinishInPlace(kilnar::Device& device, const InPlaceWork& work);

} // namespace kilnar_cli
