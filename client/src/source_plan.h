// What a recording job reads and where it puts it: from an ISO image, a CUE sheet or a track
// table, its tracks (block size, disc address, block count, where each block comes from, and
// what the disc carries beside them: flags, ISRC, indexes, catalogue number, CD-TEXT) and the
// pre-gap the driver generates. The driver reads one file per job and addresses it in
// 512-byte units: a plan whose blocks lie in several files, at other offsets, or partly
// nowhere (generated gaps, a WAVE file's short last block) is recorded from a staged copy
// (source_staging.h).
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

// Where a run of a track's blocks comes from.
struct SourcePiece {
    uint32_t blocks = 0;
    int file = -1;       // in SourcePlan::files; -1: silence (zero bytes), nowhere in a file
    uint64_t offset = 0; // bytes into the file
    // The file ends this many bytes short of the piece's last block: silence pads it.
    uint32_t missingBytes = 0;
    bool byteSwapped = false; // 16-bit samples big-endian in the file (MOTOROLA)
};

struct PlannedTrack {
    uint32_t number = 1;
    uint32_t blockSize = 2048;
    uint32_t startLba = 0;
    uint64_t fileOffset = 0; // bytes into SourcePlan::file, where the job reads the track
    uint32_t blocks = 0;
    bool audio = false; // read back through READ CD
    bool mode2 = false; // mode 2 sectors (a CUE sheet's MODE2 tracks)
    // Blocks of its own pre-gap at its start (a CUE sheet's INDEX 00 to INDEX 01, or PREGAP).
    uint32_t pregapBlocks = 0;
    // The control flags of its Q sub-channel, and the SCMS copy bit.
    bool copyPermitted = false;
    bool preEmphasis = false;
    bool fourChannel = false;
    bool scms = false;
    std::string isrc = {};                   // 12 characters, or none
    std::vector<uint32_t> laterIndexes = {}; // blocks from its first block to index 2, 3, ...
    std::vector<SourcePiece> pieces = {};    // where its blocks come from, in order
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
    std::vector<std::filesystem::path> files; // the files the tracks' pieces name
    std::filesystem::path folder;             // where a staged copy goes by default
    // An ISO image laid out for a later session (made with mkisofs -C a,b): the disc block it
    // starts at, b, where its track starts too; 0 for any other source.
    uint32_t sessionStart = 0;
    std::string catalogue;                      // 13 digits, or none
    std::vector<uint8_t> cdText;                // CD-TEXT packs of 18 bytes, or none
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

// The runs of blocks the job's track records carry: tracks that follow one another in the
// file at one block size make one run, since the driver reads across them unchanged.
struct SourceRun {
    uint32_t blockSize = 0;
    uint32_t startLba = 0;
    uint64_t fileOffset = 0;
    uint32_t blocks = 0;
};
[[nodiscard]] std::vector<SourceRun> JobRuns(const SourcePlan& plan);

// True when the job cannot read the plan's blocks from SourcePlan::file as they lie: several
// files, blocks that lie nowhere or byte-swapped, or a run at an offset that is not a
// multiple of 512.
[[nodiscard]] bool NeedsStaging(const SourcePlan& plan);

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
    "size (2048, 2056, 2336, 2352 or 2448), start LBA, offset in SOURCE in bytes, block count; "
    "'#' starts a comment";

} // namespace kilnar_cli
