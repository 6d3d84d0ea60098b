// What a recording job reads and where it puts it: from an ISO image, a CUE sheet or a track
// table, the one source file, its tracks (block size, disc address, offset in the file, block
// count) and the pre-gap the driver generates. The driver reads one file per job and addresses
// it in 512-byte units, so a plan is refused when a source breaks either rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kilnar/client.h"

namespace kilnar_cli {

// A source that cannot become a job; the message says why, for people.
class PlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlannedTrack {
    uint32_t number = 1;
    uint32_t blockSize = 2048;
    uint32_t startLba = 0;
    uint64_t fileOffset = 0; // bytes, a multiple of 512
    uint32_t blocks = 0;
    bool audio = false; // no user data to read back
    bool mode2 = false; // mode 2 sectors (a CUE sheet's MODE2 tracks)
    // Blocks of its own pre-gap at its start, in the file (a CUE sheet's INDEX 00 to INDEX 01).
    uint32_t pregapBlocks = 0;
};

struct Pregap {
    uint32_t blocks = 0;
    uint32_t startLba = 0;
    uint32_t blockSize = 0;
    uint8_t trackNumber = 0;
    bool headers = false;
};

struct SourcePlan {
    std::filesystem::path file; // the one file the job reads, as this machine names it
    std::string kind;           // iso, cue, tracks
    std::vector<PlannedTrack> tracks;
    Pregap pregap;
    [[nodiscard]] uint64_t totalBlocks() const; // the tracks' and the pre-gap's
    [[nodiscard]] uint64_t totalBytes() const;
};

// Pre-gap settings from the command line; each one given replaces the plan's.
struct PregapOptions {
    std::optional<uint32_t> blocks;
    std::optional<uint32_t> startLba;
    std::optional<uint32_t> blockSize;
    std::optional<uint8_t> trackNumber;
    bool headers = false;
    [[nodiscard]] bool any() const {
        return blocks || startLba || blockSize || trackNumber || headers;
    }
};

// One data track of 2048-byte blocks from block 0 over the whole image.
[[nodiscard]] SourcePlan PlanIso(const std::filesystem::path& image);
// The CUE sheet's tracks; its FILE names are relative to the sheet's folder.
[[nodiscard]] SourcePlan PlanCue(const std::filesystem::path& sheet);
[[nodiscard]] SourcePlan PlanCueText(std::string_view text, const std::filesystem::path& folder,
                                     const std::string& sheetName);
// The lines of a track table (see kTrackTableHelp) against `source`.
[[nodiscard]] SourcePlan PlanTrackTable(std::string_view table,
                                        const std::filesystem::path& source);
// A CUE sheet (*.cue), else an ISO image; a table from `tracksFile` when one is given.
[[nodiscard]] SourcePlan PlanSource(const std::filesystem::path& source,
                                    const std::string& tracksFile);
// Applies the command line's pre-gap. For an ISO or a CUE sheet, the tracks then follow it.
void ApplyPregap(SourcePlan& plan, const PregapOptions& options);

// The most blocks a plan is extended by to reach the disc's next writable address: the
// two-second pre-gap that precedes LBA 0 on a CD.
inline constexpr int64_t kMaxLeadingPregap = 150;

// Extends a plan down to the disc's next writable address, which a blank CD puts 150 blocks
// before LBA 0: the blocks in between become pre-gap (added before the plan's own, or a new
// one of the first track's block size), and no track moves. A plan that starts at or before
// that address, or more than kMaxLeadingPregap blocks after it, is left as it is. True when it
// changed the plan.
bool FitToNextWritable(SourcePlan& plan, int64_t nextWritable);

// Moves a whole plan (pre-gap and tracks, their distances kept) so that it starts at the next
// writable address of an appendable disc: a new session goes where the drive says, not where
// the image was laid out. A plan that starts there or later is left as it is. True when it
// changed the plan.
bool MoveToNextWritable(SourcePlan& plan, int64_t nextWritable);

// Numbers the plan's tracks from `first` on, one after another, and the pre-gap with the track
// it precedes: a new session's tracks follow the last track on the disc. Throws PlanError when
// they would go past track 99.
void NumberTracksFrom(SourcePlan& plan, uint32_t first);

// The plan's first disc block, signed: a pre-gap may start before LBA 0.
[[nodiscard]] int64_t FirstBlockOf(const SourcePlan& plan);

// \??\D:\dir\file for `file` under one of `volumes` (the deepest one that holds it).
[[nodiscard]] std::string ObjectNameFor(const std::filesystem::path& file,
                                        const std::vector<kilnar::VolumeInfo>& volumes);

inline constexpr const char* kTrackTableHelp =
    "a track table: one track per line, five numbers separated by blanks: track number, block "
    "size (2048, 2056, 2336, 2352 or 2448), start LBA, offset in SOURCE in bytes (a multiple of "
    "512), block count; '#' starts a comment";

} // namespace kilnar_cli
