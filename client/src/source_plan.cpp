/*
 * Turns an ISO image, a CUE sheet or a track table into a SourcePlan, and then fits that plan to
 * the disc and the host. PlanSource picks the parser; each parser fills the tracks with disc
 * addresses and with pieces that say where their blocks come from, and throws PlanError for input
 * it refuses. ApplyPregap, FitToNextWritable, MoveToNextWritable and NumberTracksFrom then change
 * the plan in place, while JobRuns and NeedsStaging read the result, so runs taken before a move
 * carry old addresses. Disc addresses are held as uint32_t but stand for signed 32-bit values:
 * block -150 is stored as 4294967146.
 */
#include "source_plan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "cd_text.h"
#include "cue_document.h"
#include "iso_volume.h"
#include "kilnar/KilnarIoctl.h"
#include "wave_file.h"

namespace kilnar_cli {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kSourceUnit = 512; // the driver's unit of source offsets
constexpr uint32_t kIsoBlock = 2048;
constexpr uint32_t kRawBlock = 2352;
constexpr uint32_t kRawSubchannelBlock = 2448;

// Uses the error_code form of file_size so that a failure becomes a PlanError that opens with
// `what` and names the file, rather than a filesystem exception.
uint64_t FileSize(const fs::path& file, const std::string& what) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error)
        throw PlanError(what + " " + file.string() + ": " + error.message());
    return size;
}

// Refusing an empty list here is what lets later code call tracks.front() without a check.
// MAX_TRACKS is the limit from the driver's header.
void CheckTrackCount(size_t count, const std::string& source) {
    if (count == 0)
        throw PlanError(source + " has no tracks");
    if (count > MAX_TRACKS)
        throw PlanError(source + " has " + std::to_string(count) + " tracks; a job takes at most " +
                        std::to_string(MAX_TRACKS));
}

std::vector<uint8_t> ReadAll(const fs::path& file, const std::string& what) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw PlanError("cannot read " + what + " " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sheet's CD-TEXT: a CDTEXTFILE's packs, or packs made of its TITLE, PERFORMER and
// SONGWRITER lines.
std::vector<uint8_t> CdTextOf(const CueDocument& sheet, const fs::path& folder,
                              const std::string& sheetName) {
    // A track without text still adds its empty entry, so the list keeps one entry per track in
    // sheet order.
    std::vector<CueText> tracks;
    bool anyText = !sheet.text.empty();
    for (const CueTrack& t : sheet.tracks) {
        tracks.push_back(t.text);
        anyText = anyText || !t.text.empty();
    }
    // Without a CDTEXTFILE the packs are built even when no text was found. Taking front() needs
    // at least one track, which PlanCueText has checked before it calls this.
    if (sheet.cdTextFile.empty())
        return BuildCdTextPacks(sheet.text, tracks, sheet.tracks.front().number);
    const std::string where =
        "the CUE sheet " + sheetName + ", line " + std::to_string(sheet.cdTextFileLine) + ": ";
    if (anyText)
        throw PlanError(where + "CDTEXTFILE and TITLE, PERFORMER or SONGWRITER lines both give "
                                "the CD-TEXT; keep one of them");
    const fs::path name(sheet.cdTextFile);
    const fs::path file = name.is_absolute() ? name : folder / name;
    return CdTextPacksOfFile(ReadAll(file, "the CD-TEXT file"),
                             where + "CD-TEXT file " + file.string());
}

// The subchannel flag matters only for the 2352-byte modes, where it makes the block 2448 bytes.
// The 2048 and 2336 modes return before it is looked at.
uint32_t BlockSizeOf(const CueTrack& track) {
    switch (track.mode) {
    case CueTrackMode::ModeOne2048:
        return kIsoBlock;
    case CueTrackMode::ModeTwo2336:
        return 2336;
    case CueTrackMode::Audio:
    case CueTrackMode::ModeOne2352:
    case CueTrackMode::ModeTwo2352:
        break;
    }
    return track.subchannel ? kRawSubchannelBlock : kRawBlock;
}

// Where a file's blocks lie: a WAVE file's samples, or the whole of any other.
struct FileData {
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// For a WAVE file the range leaves out the header, so an index of 0 frames means the first sample
// and not the first byte of the file. MOTOROLA files are taken whole, like BINARY ones.
FileData DataOf(const CueFile& file, const fs::path& path) {
    if (file.type == CueFileType::Wave) {
        const WaveData wave = ReadWaveHeader(path);
        return {wave.offset, wave.bytes};
    }
    return {0, FileSize(path, "cannot read the file")};
}

// The track's blocks in its file: from its first index to the next track's in the same file,
// or to the file's end, where a short last block of audio is padded with silence.
SourcePiece PieceOf(const CueDocument& sheet, size_t i, const FileData& data, uint64_t offsetInFile,
                    const std::string& sheetName) {
    // `offsetInFile` counts from the start of the file's data and not from the start of the file.
    // The limit checks therefore compare it with data.bytes, and data.offset is added just once,
    // for the piece's own offset.
    const CueTrack& track = sheet.tracks[i];
    const uint32_t blockSize = BlockSizeOf(track);
    const auto refuse = [&](const std::string& why) {
        throw PlanError("the CUE sheet " + sheetName + ", line " + std::to_string(track.line) +
                        ": " + why);
    };
    SourcePiece piece;
    piece.file = int(track.file);
    piece.offset = data.offset + offsetInFile;
    piece.byteSwapped = sheet.files[track.file].type == CueFileType::Motorola;
    // Looks only at the next track in the sheet, so the tracks of one file have to stand next to
    // each other for their lengths to come out right.
    const bool lastInFile = i + 1 == sheet.tracks.size() || sheet.tracks[i + 1].file != track.file;
    if (!lastInFile) {
        // The length runs from first index to first index, so a following track's INDEX 00 gap
        // belongs to that track. With first indexes at frames 0 and 1000, this piece has 1000
        // blocks.
        piece.blocks = sheet.tracks[i + 1].indexes.front().frames - track.indexes.front().frames;
        if (offsetInFile + uint64_t(piece.blocks) * blockSize > data.bytes)
            refuse("track " + std::to_string(track.number) + " runs past the end of " +
                   sheet.files[track.file].name);
        return piece;
    }
    // A start exactly at the end is refused as well, since the track would have no blocks. It also
    // keeps the subtraction below from wrapping.
    if (offsetInFile >= data.bytes)
        refuse("track " + std::to_string(track.number) + " starts at byte " +
               std::to_string(offsetInFile) + " of " + sheet.files[track.file].name +
               ", past its end (" + std::to_string(data.bytes) + " bytes)");
    const uint64_t bytes = data.bytes - offsetInFile;
    // The limit is one below UINT32_MAX because a short last block of audio may still add one to
    // the count.
    if (bytes / blockSize > UINT32_MAX - 1)
        refuse("track " + std::to_string(track.number) + " is too large for a disc");
    piece.blocks = uint32_t(bytes / blockSize);
    // For example, 5000 bytes of 2352-byte audio are 2 whole blocks and 296 bytes over: the piece
    // gets 3 blocks and missingBytes 2056. Data is refused instead, since a padded sector would
    // not be what the image holds.
    if (const uint64_t rest = bytes % blockSize; rest != 0) {
        if (track.mode != CueTrackMode::Audio)
            refuse(sheet.files[track.file].name + ": the last track's " + std::to_string(bytes) +
                   " bytes are not a whole number of " + std::to_string(blockSize) +
                   "-byte blocks");
        ++piece.blocks;
        piece.missingBytes = uint32_t(blockSize - rest);
    }
    return piece;
}

} // namespace

uint64_t SourcePlan::totalBlocks() const {
    uint64_t blocks = pregap.blocks;
    for (const auto& track : tracks)
        blocks += track.blocks;
    return blocks;
}

// Each product is widened to 64 bits before it is taken: a few million blocks of 2352 bytes
// already pass what 32 bits hold.
uint64_t SourcePlan::totalBytes() const {
    uint64_t bytes = uint64_t(pregap.blocks) * pregap.blockSize;
    for (const auto& track : tracks)
        bytes += uint64_t(track.blocks) * track.blockSize;
    return bytes;
}

// An empty image is refused along with one of uneven size, so the single track has at least one
// block.
SourcePlan PlanIso(const fs::path& image) {
    const uint64_t size = FileSize(image, "cannot read the image");
    if (size == 0 || size % kIsoBlock != 0)
        throw PlanError(image.string() + " is " + std::to_string(size) +
                        " bytes, not a whole number of 2048-byte blocks: an ISO image records "
                        "as 2048-byte blocks (use a CUE sheet or --tracks for other layouts)");
    if (size / kIsoBlock > UINT32_MAX)
        throw PlanError(image.string() + " is too large for one track");
    SourcePlan plan;
    plan.file = image;
    plan.kind = "iso";
    const uint32_t blocks = uint32_t(size / kIsoBlock);
    plan.files = {image};
    plan.folder = image.parent_path();
    // An image made for a later session goes where its file system says it lies.
    plan.sessionStart = IsoSessionStart(image).value_or(0);
    plan.tracks.push_back({1, kIsoBlock, plan.sessionStart, 0, blocks});
    // The three values are block count, file index and offset. The file index must be 0 here,
    // because the default of -1 would make the whole track silence.
    plan.tracks.back().pieces = {{blocks, 0, 0}};
    return plan;
}

// Works in two passes: the first finds every file's data range, the second walks the tracks in
// sheet order with a running disc address and a running byte offset per file. An unreadable file
// is therefore reported before any fault in the tracks' layout.
SourcePlan PlanCueText(std::string_view text, const fs::path& folder,
                       const std::string& sheetName) {
    const CueDocument sheet = ParseCueDocument(text, sheetName);
    CheckTrackCount(sheet.tracks.size(), "the CUE sheet " + sheetName);
    SourcePlan plan;
    plan.kind = "cue";
    plan.folder = folder;
    std::vector<FileData> data;
    for (const CueFile& file : sheet.files) {
        const fs::path name(file.name);
        plan.files.push_back(name.is_absolute() ? name : folder / name);
        // Pushed in step with plan.files, so that a track's file number indexes sheet.files,
        // plan.files and `data` alike.
        data.push_back(DataOf(file, plan.files.back()));
    }
    plan.file = plan.files.front();
    plan.catalogue = sheet.catalogue;

    // Offsets within a file add up each earlier track's blocks at its own size.
    std::vector<uint64_t> nextInFile(sheet.files.size(), 0);
    std::vector<bool> fileStarted(sheet.files.size(), false);
    int64_t lba = 0;
    for (size_t i = 0; i < sheet.tracks.size(); ++i) {
        const CueTrack& t = sheet.tracks[i];
        const uint32_t blockSize = BlockSizeOf(t);
        if (t.mode != CueTrackMode::Audio && sheet.files[t.file].type != CueFileType::Binary)
            throw PlanError("the CUE sheet " + sheetName + ", line " + std::to_string(t.line) +
                            ": a data track in a " +
                            (sheet.files[t.file].type == CueFileType::Wave ? "WAVE" : "MOTOROLA") +
                            " file (data tracks come from BINARY files)");
        // Data before a file's first index is skipped. If the first track there is audio and
        // starts at frame 150, reading begins at 150 * 2352 = 352800 bytes into the data.
        if (!fileStarted[t.file]) {
            nextInFile[t.file] = uint64_t(t.indexes.front().frames) * blockSize;
            fileStarted[t.file] = true;
        }
        PlannedTrack track;
        track.number = t.number;
        track.blockSize = blockSize;
        track.audio = t.mode == CueTrackMode::Audio;
        track.mode2 = t.mode == CueTrackMode::ModeTwo2336 || t.mode == CueTrackMode::ModeTwo2352;
        track.copyPermitted = t.copyPermitted;
        track.preEmphasis = t.preEmphasis;
        track.fourChannel = t.fourChannel;
        track.scms = t.scms;
        track.isrc = t.isrc;
        const SourcePiece inFile = PieceOf(sheet, i, data[t.file], nextInFile[t.file], sheetName);
        // Adds up blocks rather than multiplying the next track's frame by its block size, which
        // would go wrong in a file of mixed sizes: 100 blocks of 2048 followed by a 2352 track put
        // that track at byte 204800, not 235200.
        nextInFile[t.file] += uint64_t(inFile.blocks) * blockSize;

        // A generated pre-gap: the driver's before the first track, silence before a later one.
        // Raw data sectors carry headers this side does not make: their gaps go in the file.
        const uint32_t generated = t.pregap;
        const bool rawData =
            t.mode == CueTrackMode::ModeOne2352 || t.mode == CueTrackMode::ModeTwo2352;
        // The first track's PREGAP passes, because it becomes plan.pregap and not a silent piece.
        // The error names the POSTGAP line only when the PREGAP is not itself at fault.
        if (rawData && ((i > 0 && generated != 0) || t.postgap != 0))
            throw PlanError("the CUE sheet " + sheetName + ", line " +
                            std::to_string(t.postgap != 0 && !(i > 0 && generated != 0)
                                               ? t.postgapLine
                                               : t.pregapLine) +
                            ": a generated gap of a raw data track would be blocks without "
                            "sync and header; put the gap in the file (INDEX 00), or give the "
                            "track as MODE1/2048 or MODE2/2336");
        const CueIndex* index0 = t.index(0);
        const uint32_t index1 = t.index(1)->frames;
        const uint32_t begin = t.indexes.front().frames;
        // INDEX 00 wins when present, as its gap lies in the file. For the first track a generated
        // pre-gap is left out, since it is kept in plan.pregap outside the track's own blocks.
        track.pregapBlocks = index0 ? index1 - index0->frames : (i > 0 ? generated : 0);
        // A piece given only a block count keeps file -1, which marks it as silence. The order of
        // pushes is the order on disc: pre-gap, file data, post-gap.
        if (generated != 0 && i > 0)
            track.pieces.push_back({generated});
        track.pieces.push_back(inFile);
        if (t.postgap != 0)
            track.pieces.push_back({t.postgap});
        // Later indexes count from the track's first block on disc, so a generated gap in front
        // shifts them. With PREGAP 150, INDEX 01 at frame 1000 and INDEX 02 at 3000, index 2 lies
        // at 150 + 3000 - 1000 = 2150.
        const uint32_t lead = i > 0 ? generated : 0;
        for (const CueIndex& later : t.indexes)
            if (later.number >= 2)
                track.laterIndexes.push_back(lead + later.frames - begin);
        track.blocks = 0;
        for (const SourcePiece& piece : track.pieces)
            track.blocks += piece.blocks;
        // This is where the file data starts, even when a silent piece comes first; NeedsStaging
        // catches that case by the number of pieces.
        track.fileOffset = inFile.offset;
        if (i == 0) {
            // Track 1's index 1 lies at LBA 0 unless its pre-gap is longer than the 150
            // blocks a CD has before it.
            const uint32_t pregap = index0 ? track.pregapBlocks : generated;
            // A pre-gap of 150 blocks or fewer leaves index 1 at LBA 0; one of 200 pushes it to
            // 50, so that the gap still starts at -150.
            const int64_t index1Lba = pregap > kMaxLeadingPregap ? pregap - kMaxLeadingPregap : 0;
            if (generated != 0)
                plan.pregap = {generated, uint32_t(int32_t(index1Lba - generated)), blockSize,
                               uint8_t(t.number), false};
            // A pre-gap in the file is part of the track, so the track starts that much before
            // index 1: 150 blocks of INDEX 00 give -150. A generated one lies in plan.pregap, and
            // the track itself starts at index 1.
            lba = index1Lba - (index0 ? track.pregapBlocks : 0);
        }
        track.startLba = uint32_t(int32_t(lba));
        // track.blocks includes the silent pieces, so the next track starts after any post-gap as
        // well.
        lba += track.blocks;
        plan.tracks.push_back(std::move(track));
    }
    plan.cdText = CdTextOf(sheet, folder, sheetName);
    return plan;
}

SourcePlan PlanCue(const fs::path& sheet) {
    std::ifstream in(sheet, std::ios::binary);
    if (!in)
        throw PlanError("cannot read the CUE sheet " + sheet.string());
    std::ostringstream text;
    text << in.rdbuf();
    return PlanCueText(text.str(), sheet.parent_path(), sheet.string());
}

// Each row gives its own disc address and file offset; nothing here requires rows to be in order,
// to be adjacent or to have different track numbers.
SourcePlan PlanTrackTable(std::string_view table, const fs::path& source) {
    SourcePlan plan;
    plan.file = source;
    plan.files = {source};
    plan.folder = source.parent_path();
    plan.kind = "tracks";
    const uint64_t fileSize = FileSize(source, "cannot read the source");
    std::istringstream lines{std::string(table)};
    int lineNumber = 0;
    for (std::string line; std::getline(lines, line);) {
        ++lineNumber;
        // Cutting at '#' comes before the blank check, so a line holding only a comment is
        // skipped. With no '#', find gives npos and substr keeps the whole line. Skipped lines
        // still count, so messages give the line number in the table.
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const std::string where = "track table line " + std::to_string(lineNumber);
        std::istringstream fields(line);
        uint64_t number = 0, blockSize = 0, startLba = 0, offset = 0, blocks = 0;
        std::string extra;
        // The attempt to read a sixth field must fail: a row with anything after the block count
        // is refused rather than cut short.
        if (!(fields >> number >> blockSize >> startLba >> offset >> blocks) || (fields >> extra))
            throw PlanError(where + ": expected five numbers (track, block size, start LBA, "
                                    "file offset, block count)");
        const uint64_t sizes[] = {2048, 2056, 2336, 2352, 2448};
        if (std::find(std::begin(sizes), std::end(sizes), blockSize) == std::end(sizes))
            throw PlanError(where + ": block size " + std::to_string(blockSize) +
                            " is not one of 2048, 2056, 2336, 2352, 2448");
        // These checks have to come before the casts to uint32_t below, which would silently drop
        // the high bits of a larger number.
        if (number < 1 || number > 99 || blocks == 0 || blocks > UINT32_MAX ||
            startLba > UINT32_MAX)
            throw PlanError(where + ": track numbers run from 1 to 99, a track has at least one "
                                    "block, and addresses and counts fit 32 bits");
        if (offset + blocks * blockSize > fileSize)
            throw PlanError(where + ": the track runs past the end of " + source.string() + " (" +
                            std::to_string(fileSize) + " bytes)");
        plan.tracks.push_back(
            {uint32_t(number), uint32_t(blockSize), uint32_t(startLba), offset, uint32_t(blocks)});
        plan.tracks.back().pieces = {{uint32_t(blocks), 0, offset}};
    }
    CheckTrackCount(plan.tracks.size(), "the track table");
    return plan;
}

// A given table takes priority over the extension, so even a .cue source is then read as raw data.
SourcePlan PlanSource(const fs::path& source, const std::string& tracksFile) {
    if (!tracksFile.empty()) {
        std::ifstream in(tracksFile);
        if (!in)
            throw PlanError("cannot read the track table " + tracksFile);
        std::ostringstream text;
        text << in.rdbuf();
        return PlanTrackTable(text.str(), source);
    }
    std::string extension = source.extension().string();
    // Lower-casing makes .CUE and .Cue count as CUE sheets. The lambda takes unsigned char because
    // tolower is undefined for negative char values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".cue" ? PlanCue(source) : PlanIso(source);
}

// Remembers where the old pre-gap ended, applies the options, then shifts the tracks by the
// difference between the two ends. A pre-gap of no blocks counts as ending at 0, whatever its
// start address.
void ApplyPregap(SourcePlan& plan, const PregapOptions& options) {
    const uint32_t oldEnd = plan.pregap.blocks == 0 ? 0 : plan.pregap.startLba + plan.pregap.blocks;
    Pregap& pregap = plan.pregap;
    pregap.blocks = options.blocks.value_or(pregap.blocks);
    pregap.startLba = options.startLba.value_or(pregap.startLba);
    // Block size and track number fall back to the first track's only if the pre-gap has blocks
    // and neither the options nor the plan set them.
    if (options.blockSize)
        pregap.blockSize = *options.blockSize;
    else if (pregap.blockSize == 0 && pregap.blocks != 0)
        pregap.blockSize = plan.tracks.front().blockSize;
    pregap.trackNumber = options.trackNumber.value_or(pregap.trackNumber);
    if (pregap.trackNumber == 0 && pregap.blocks != 0)
        pregap.trackNumber = uint8_t(plan.tracks.front().number);
    // The option can switch headers on but not off, as it is a plain bool with no "not given"
    // state.
    pregap.headers = pregap.headers || options.headers;
    if (pregap.blockSize > MAX_BLOCK_SIZE)
        throw PlanError("a pre-gap block size of " + std::to_string(pregap.blockSize) +
                        " is above the driver's " + std::to_string(MAX_BLOCK_SIZE));
    // A table says where every track goes; an image's tracks follow the pre-gap.
    if (plan.kind == "tracks")
        return;
    // The unsigned sums wrap on purpose: a gap of 150 blocks from -150 ends at 0. Lengthening it
    // to 300 blocks from the same start gives an end of 150, and a track at 0 moves to 150.
    const uint32_t newEnd = pregap.blocks == 0 ? 0 : pregap.startLba + pregap.blocks;
    for (auto& track : plan.tracks)
        track.startLba = track.startLba - oldEnd + newEnd;
}

// Merges a track into the run before it when block size, disc address and file offset all carry on
// without a break. Audio tracks of 2352 bytes at LBA 0 with 1000 blocks and at LBA 1000 from byte
// 2352000 become one run.
std::vector<SourceRun> JobRuns(const SourcePlan& plan) {
    std::vector<SourceRun> runs;
    for (const PlannedTrack& track : plan.tracks) {
        // Fetched anew for each track, because push_back may move the vector's elements.
        SourceRun* last = runs.empty() ? nullptr : &runs.back();
        // A table's rows are the job's tracks as the user wrote them.
        if (plan.kind != "tracks" && last && last->blockSize == track.blockSize &&
            last->startLba + last->blocks == track.startLba &&
            last->fileOffset + uint64_t(last->blocks) * last->blockSize == track.fileOffset) {
            last->blocks += track.blocks;
            continue;
        }
        runs.push_back({track.blockSize, track.startLba, track.fileOffset, track.blocks});
    }
    return runs;
}

bool NeedsStaging(const SourcePlan& plan) {
    if (plan.files.size() > 1)
        return true;
    for (const PlannedTrack& track : plan.tracks) {
        // A plain track is one piece that starts at the track's fileOffset. Generated gaps add
        // pieces, so they end here.
        if (track.pieces.size() != 1 || track.pieces.front().offset != track.fileOffset)
            return true;
        const SourcePiece& piece = track.pieces.front();
        if (piece.file != 0 || piece.missingBytes != 0 || piece.byteSwapped)
            return true;
    }
    // Alignment is checked per run and not per track, since only a run's start is handed over. A
    // second track at byte 2352000 is not on a 512-byte boundary, but merged into a run from 0 it
    // needs no copy; a WAVE file whose samples start at byte 44 does.
    const auto runs = JobRuns(plan);
    return std::any_of(runs.begin(), runs.end(),
                       [](const SourceRun& run) { return run.fileOffset % kSourceUnit != 0; });
}

// The cast to int32_t brings back the sign, so that a stored 4294967146 compares as -150. A plan
// without pre-gap or tracks gives 0.
int64_t FirstBlockOf(const SourcePlan& plan) {
    if (plan.pregap.blocks != 0)
        return int32_t(plan.pregap.startLba);
    return plan.tracks.empty() ? 0 : int32_t(plan.tracks.front().startLba);
}

bool MoveToNextWritable(SourcePlan& plan, int64_t nextWritable) {
    if (plan.tracks.empty())
        return false;
    // With a plan that starts at -150 and a next writable address of 12000, the shift is 12150:
    // the pre-gap moves to 12000 and a track at 0 to 12150. A zero or negative shift leaves the
    // plan alone, so it never moves down.
    const int64_t shift = nextWritable - FirstBlockOf(plan);
    if (shift <= 0)
        return false;
    const auto moved = [shift](uint32_t lba) { return uint32_t(int32_t(lba) + shift); };
    if (plan.pregap.blocks != 0)
        plan.pregap.startLba = moved(plan.pregap.startLba);
    for (PlannedTrack& track : plan.tracks)
        track.startLba = moved(track.startLba);
    return true;
}

void NumberTracksFrom(SourcePlan& plan, uint32_t first) {
    constexpr uint32_t kLastTrackNumber = 99;
    // When the first number already fits, the tracks keep their numbers, gaps included. Otherwise
    // they are renumbered without gaps: three tracks from 5 on become 5, 6 and 7.
    if (plan.tracks.empty() || first == plan.tracks.front().number)
        return;
    if (first + plan.tracks.size() - 1 > kLastTrackNumber)
        throw PlanError("the disc holds tracks up to " + std::to_string(first - 1) + ": " +
                        std::to_string(plan.tracks.size()) + " more go past track 99");
    // Must come before the loop below, which overwrites the old first number the shift is taken
    // from. A pre-gap number of 0 means none is set and stays 0.
    if (plan.pregap.trackNumber != 0) {
        const int64_t shift = int64_t(first) - int64_t(plan.tracks.front().number);
        plan.pregap.trackNumber = uint8_t(int64_t(plan.pregap.trackNumber) + shift);
    }
    for (size_t i = 0; i < plan.tracks.size(); ++i)
        plan.tracks[i].number = first + uint32_t(i);
}

bool FitToNextWritable(SourcePlan& plan, int64_t nextWritable) {
    if (plan.tracks.empty())
        return false;
    // An image at LBA 0 with a next writable address of -150 has a gap of 150 and is extended; at
    // 151 it would be left alone.
    const int64_t gap = FirstBlockOf(plan) - nextWritable;
    if (gap <= 0 || gap > kMaxLeadingPregap)
        return false;
    Pregap& pregap = plan.pregap;
    // A pre-gap of no blocks may still carry settings from ApplyPregap, so all three are set
    // afresh from the first track.
    if (pregap.blocks == 0) {
        const PlannedTrack& first = plan.tracks.front();
        pregap.blockSize = first.blockSize;
        pregap.trackNumber = uint8_t(first.number);
        pregap.headers = false;
    }
    // Adding to the count keeps the end in place while the start moves down: 100 blocks from -100
    // become 150 blocks from -150 when the drive gives -150.
    pregap.blocks += uint32_t(gap);
    pregap.startLba = uint32_t(int32_t(nextWritable));
    return true;
}

std::string ObjectNameFor(const fs::path& file, const std::vector<kilnar::VolumeInfo>& volumes) {
    std::error_code error;
    // Both this path and each volume's root are made canonical, so that links and ".." do not hide
    // that one holds the other. weakly_canonical also accepts a path whose last parts do not
    // exist.
    const fs::path real = fs::weakly_canonical(fs::absolute(file), error);
    const kilnar::VolumeInfo* best = nullptr;
    fs::path bestRelative;
    size_t bestDepth = 0;
    for (const auto& volume : volumes) {
        const fs::path root = fs::weakly_canonical(fs::path(volume.path), error);
        if (error)
            continue;
        // Compares whole path elements, so a root /data does not match /database. The root holds
        // the file when all its elements are used up; fileAt then points at the first element
        // below it.
        auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        // A trailing empty element (a path ending in a separator) matches anything.
        if (rootEnd != root.end() && !(std::next(rootEnd) == root.end() && rootEnd->empty()))
            continue;
        const size_t depth = size_t(std::distance(root.begin(), root.end()));
        // A strictly greater depth is needed, so of two volumes with equally deep roots the first
        // listed stays.
        if (best == nullptr || depth > bestDepth) {
            best = &volume;
            bestDepth = depth;
            bestRelative = fs::path();
            for (auto it = fileAt; it != real.end(); ++it)
                bestRelative /= *it;
        }
    }
    // An empty relative path means the file is a volume's root itself, which is refused with the
    // same message.
    if (best == nullptr || bestRelative.empty()) {
        std::string listed;
        for (const auto& volume : volumes)
            listed += std::string(listed.empty() ? "" : ", ") + volume.letter + "=" + volume.path;
        throw PlanError(
            real.string() + " is not under any volume of the host; volumes: " +
            (listed.empty() ? "none (the host's configuration has no [[volume]])" : listed));
    }
    std::string relative = bestRelative.generic_string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    return std::string("\\??\\") + best->letter + ":\\" + relative;
}

} // namespace kilnar_cli
