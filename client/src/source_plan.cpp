/*
 * Works out which blocks of a source file go where on a disc, as a SourcePlan of tracks and at
 * most one generated pre-gap. PlanSource picks the reader: a track table, a CUE sheet or a plain
 * ISO image; bad input ends in a PlanError. ApplyPregap, MoveToNextWritable, FitToNextWritable and
 * NumberTracksFrom then change a finished plan in place to suit the options and the disc.
 * Addresses are kept as uint32_t but may stand for negative numbers, so they are compared as
 * int32_t and shifted with wrapping arithmetic. ObjectNameFor separately turns a host path into
 * the name the driver opens.
 */
#include "source_plan.h"

#include <libcue.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kSourceUnit = 512; // the driver's unit of source offsets
constexpr uint32_t kIsoBlock = 2048;
constexpr uint32_t kRawBlock = 2352;
constexpr uint32_t kRawSubchannelBlock = 2448;

uint64_t FileSize(const fs::path& file, const std::string& what) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error)
        throw PlanError(what + " " + file.string() + ": " + error.message());
    return size;
}

// Blocks of 2048 bytes always meet this, but 2352-byte blocks do so only at every 32nd block: 320
// of them end at 752640, which is 1470 units, while 300 end at 705600, which is 64 bytes past a
// unit.
void CheckAligned(uint64_t offset, uint32_t track, const fs::path& file) {
    if (offset % kSourceUnit != 0)
        throw PlanError("track " + std::to_string(track) + " starts at byte " +
                        std::to_string(offset) + " of " + file.string() +
                        ", not a multiple of 512: the driver reads its source in 512-byte units");
}

void CheckTrackCount(size_t count, const std::string& source) {
    if (count == 0)
        throw PlanError(source + " has no tracks");
    if (count > MAX_TRACKS)
        throw PlanError(source + " has " + std::to_string(count) + " tracks; a job takes at most " +
                        std::to_string(MAX_TRACKS));
}

// libcue does not know the sub-channel marker (TRACK 01 MODE1/2352 RW_RAW): the marked tracks
// are noted and the marker taken out before the sheet is parsed.
std::string TakeSubchannelMarkers(std::string_view text, std::set<int>& marked) {
    // Group 1 is the line without its marker and group 2 the track number. Case is ignored, and
    // the marker must be the last word on the line.
    static const std::regex kMarked(R"(^(\s*TRACK\s+(\d+)\s+\S+)\s+(RW|RW_RAW)\s*$)",
                                    std::regex::icase);
    std::istringstream lines{std::string(text)};
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // A sheet with CRLF line ends leaves the CR on each line; all lines go out with a plain
        // LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch match;
        if (std::regex_match(line, match, kMarked)) {
            // The number has to be read before line is replaced, since match points into line's
            // own text.
            marked.insert(std::stoi(match[2].str()));
            line = match[1].str();
        }
        out += line + "\n";
    }
    return out;
}

// Gives the bytes per block that the file holds for a track of this mode, and refuses modes
// outside the switch. Sub-channel data adds 96 bytes to a raw block: 2352 becomes 2448.
uint32_t BlockSizeOf(enum TrackMode mode, bool subchannel, int number) {
    uint32_t size = 0;
    switch (mode) {
    case MODE_AUDIO:
    case MODE_MODE1_RAW:
    case MODE_MODE2_RAW:
        size = kRawBlock;
        break;
    case MODE_MODE1:
        size = kIsoBlock;
        break;
    case MODE_MODE2:
        size = 2336;
        break;
    default:
        throw PlanError("track " + std::to_string(number) +
                        ": its mode is not one a job records (MODE1/2048, MODE1/2352, MODE2/2336, "
                        "MODE2/2352, AUDIO)");
    }
    if (!subchannel)
        return size;
    if (size != kRawBlock)
        throw PlanError("track " + std::to_string(number) +
                        ": sub-channel data goes only with raw 2352-byte blocks");
    return kRawSubchannelBlock;
}

struct CueDeleter {
    void operator()(Cd* cd) const { cd_delete(cd); }
};

// The file's last block: the track runs to the end of the file, in whole blocks.
uint32_t BlocksToEnd(uint64_t fileSize, uint64_t offset, uint32_t blockSize, uint32_t track,
                     const fs::path& file) {
    // This test also keeps the unsigned subtraction below from wrapping, and means the last track
    // has at least one byte.
    if (offset >= fileSize)
        throw PlanError("track " + std::to_string(track) + " starts at byte " +
                        std::to_string(offset) + ", past the end of " + file.string() + " (" +
                        std::to_string(fileSize) + " bytes)");
    const uint64_t bytes = fileSize - offset;
    if (bytes % blockSize != 0)
        throw PlanError(file.string() + ": the last track's " + std::to_string(bytes) +
                        " bytes are not a whole number of " + std::to_string(blockSize) +
                        "-byte blocks");
    return uint32_t(bytes / blockSize);
}

} // namespace

uint64_t SourcePlan::totalBlocks() const {
    uint64_t blocks = pregap.blocks;
    for (const auto& track : tracks)
        blocks += track.blocks;
    return blocks;
}

uint64_t SourcePlan::totalBytes() const {
    // Widened before multiplying, because a 32-bit product would overflow at 4 GiB.
    uint64_t bytes = uint64_t(pregap.blocks) * pregap.blockSize;
    for (const auto& track : tracks)
        bytes += uint64_t(track.blocks) * track.blockSize;
    return bytes;
}

// An image becomes track 1 at LBA 0, read from byte 0, with no pre-gap. An empty file is refused
// along with one that has a partial last block.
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
    plan.tracks.push_back({1, kIsoBlock, 0, 0, uint32_t(size / kIsoBlock), false, false});
    return plan;
}

// Reads the sheet in two passes: the first makes sure that all tracks name the same file, the
// second lays the tracks out. A track's length is known only when the next one is reached, so each
// turn of the second loop completes the track before it, and the file's size completes the last.
SourcePlan PlanCueText(std::string_view text, const fs::path& folder,
                       const std::string& sheetName) {
    std::set<int> subchannel;
    const std::string cleaned = TakeSubchannelMarkers(text, subchannel);
    const std::unique_ptr<Cd, CueDeleter> cd(cue_parse_string(cleaned.c_str()));
    if (!cd)
        throw PlanError("the CUE sheet " + sheetName + " could not be parsed");
    const int count = cd_get_ntrack(cd.get());
    // A negative count is raised to 0 so that it reads as no tracks and not as a huge size_t.
    CheckTrackCount(size_t(std::max(count, 0)), "the CUE sheet " + sheetName);

    // The files the tracks name: a job reads one.
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        const char* name = track_get_filename(cd_get_track(cd.get(), i));
        if (name == nullptr)
            throw PlanError("the CUE sheet " + sheetName + " names no FILE for track " +
                            std::to_string(i));
        // Each name is kept once, so a sheet that repeats its FILE line still counts as one file.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    }
    if (names.size() > 1) {
        std::string listed;
        for (const auto& name : names)
            listed += (listed.empty() ? "" : ", ") + name;
        throw PlanError("the CUE sheet " + sheetName + " names several files (" + listed +
                        "); a recording job reads one source file: join them into one BIN file "
                        "with one CUE sheet");
    }
    SourcePlan plan;
    // A relative FILE name is looked up beside the sheet, not in the working directory.
    plan.file = fs::path(names[0]).is_absolute() ? fs::path(names[0]) : folder / names[0];
    plan.kind = "cue";
    const uint64_t fileSize = FileSize(plan.file, "cannot read the BIN file");

    // Each track from its INDEX 00 (its pre-gap is in the file), else its INDEX 01. Offsets in
    // the file add up each earlier track's blocks at its own size.
    long firstBegin = 0;
    long previousBegin = 0;
    uint64_t offset = 0;
    for (int i = 1; i <= count; ++i) {
        Track* track = cd_get_track(cd.get(), i);
        const long index0 = track_get_index(track, 0);
        const long index1 = track_get_index(track, 1);
        const long begin = index0 >= 0 ? index0 : index1;
        // INDEX 01 is required even when INDEX 00 gives the start; with this check, begin is never
        // negative below.
        if (index1 < 0)
            throw PlanError("track " + std::to_string(i) + " of " + sheetName + " has no INDEX 01");
        PlannedTrack planned;
        planned.number = uint32_t(i);
        planned.blockSize = BlockSizeOf(track_get_mode(track), subchannel.contains(i), i);
        planned.audio = track_get_mode(track) == MODE_AUDIO;
        planned.mode2 =
            track_get_mode(track) == MODE_MODE2 || track_get_mode(track) == MODE_MODE2_RAW;
        // Counts the gap that the file itself holds, which is also part of the track's blocks.
        // INDEX 00 at 04:00:00 and INDEX 01 at 04:02:00 are frames 18000 and 18150, so 150 blocks.
        if (index0 >= 0 && index1 > index0)
            planned.pregapBlocks = uint32_t(index1 - index0);

        // PREGAP: blocks not in the file, which the driver writes; a job has one, first.
        const long generated = index0 < 0 ? track_get_zero_pre(track) : -1;
        // The value is -1 for a track with INDEX 00, so a PREGAP is looked at only when the file
        // holds no gap for that track.
        if (generated > 0) {
            if (i != 1)
                throw PlanError("track " + std::to_string(i) + " of " + sheetName +
                                " has a PREGAP: a job generates one pre-gap only, before the "
                                "first track");
            plan.pregap = {uint32_t(generated), 0, planned.blockSize, 1, false};
        }
        if (i == 1) {
            firstBegin = begin;
            // Blocks before the first track's start are skipped in the file but take no room on
            // the disc, as addresses count from firstBegin.
            offset = uint64_t(begin) * planned.blockSize;
        } else {
            // This reference must not be used after the push_back below, which may move the
            // tracks.
            PlannedTrack& previous = plan.tracks.back();
            const long blocks = begin - previousBegin;
            if (blocks <= 0)
                throw PlanError("track " + std::to_string(i) + " of " + sheetName +
                                " does not start after track " + std::to_string(i - 1));
            previous.blocks = uint32_t(blocks);
            // The distance is in blocks of the previous track, so its size applies, not this
            // one's. After 320 blocks of 2352 bytes a 2048-byte track starts at byte 752640.
            offset += uint64_t(blocks) * previous.blockSize;
        }
        CheckAligned(offset, planned.number, plan.file);
        // The generated pre-gap pushes all tracks back: with 150 blocks of it, tracks that begin
        // at 0 and 18000 go to LBA 150 and 18150.
        planned.startLba = plan.pregap.blocks + uint32_t(begin - firstBegin);
        planned.fileOffset = offset;
        plan.tracks.push_back(planned);
        previousBegin = begin;
    }
    // CheckTrackCount has refused an empty sheet, so there is a last track.
    PlannedTrack& last = plan.tracks.back();
    last.blocks = BlocksToEnd(fileSize, last.fileOffset, last.blockSize, last.number, plan.file);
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

// Reads one track from each line and takes its addresses as given: order, overlaps and gaps
// between tracks are not checked. Each line must pass its own checks, and the messages count blank
// and comment lines too.
SourcePlan PlanTrackTable(std::string_view table, const fs::path& source) {
    SourcePlan plan;
    plan.file = source;
    plan.kind = "tracks";
    const uint64_t fileSize = FileSize(source, "cannot read the source");
    std::istringstream lines{std::string(table)};
    int lineNumber = 0;
    for (std::string line; std::getline(lines, line);) {
        ++lineNumber;
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const std::string where = "track table line " + std::to_string(lineNumber);
        std::istringstream fields(line);
        uint64_t number = 0, blockSize = 0, startLba = 0, offset = 0, blocks = 0;
        std::string extra;
        // A sixth word is refused as well as a missing number, so a stray column cannot go
        // unnoticed.
        if (!(fields >> number >> blockSize >> startLba >> offset >> blocks) || (fields >> extra))
            throw PlanError(where + ": expected five numbers (track, block size, start LBA, "
                                    "file offset, block count)");
        const uint64_t sizes[] = {2048, 2056, 2336, 2352, 2448};
        if (std::find(std::begin(sizes), std::end(sizes), blockSize) == std::end(sizes))
            throw PlanError(where + ": block size " + std::to_string(blockSize) +
                            " is not one of 2048, 2056, 2336, 2352, 2448");
        if (number < 1 || number > 99 || blocks == 0 || blocks > UINT32_MAX ||
            startLba > UINT32_MAX)
            throw PlanError(where + ": track numbers run from 1 to 99, a track has at least one "
                                    "block, and addresses and counts fit 32 bits");
        if (offset % kSourceUnit != 0)
            throw PlanError(where + ": offset " + std::to_string(offset) +
                            " is not a multiple of 512 (the driver reads its source in 512-byte "
                            "units)");
        if (offset + blocks * blockSize > fileSize)
            throw PlanError(where + ": the track runs past the end of " + source.string() + " (" +
                            std::to_string(fileSize) + " bytes)");
        plan.tracks.push_back({uint32_t(number), uint32_t(blockSize), uint32_t(startLba), offset,
                               uint32_t(blocks), false, false});
    }
    CheckTrackCount(plan.tracks.size(), "the track table");
    return plan;
}

// A track table takes precedence over the extension. Without one, anything but .cue, in either
// case, is planned as an ISO image and has to pass its size check.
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
    // Taking the character as unsigned matters because tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".cue" ? PlanCue(source) : PlanIso(source);
}

// Lays the user's pre-gap options over the plan's own pre-gap; an option left out keeps the plan's
// value. The plan needs at least one track, as front() supplies the missing defaults.
void ApplyPregap(SourcePlan& plan, const PregapOptions& options) {
    // Taken before the options are applied, since pregap below refers to the same object they
    // overwrite.
    const uint32_t oldEnd = plan.pregap.blocks == 0 ? 0 : plan.pregap.startLba + plan.pregap.blocks;
    Pregap& pregap = plan.pregap;
    pregap.blocks = options.blocks.value_or(pregap.blocks);
    pregap.startLba = options.startLba.value_or(pregap.startLba);
    // The order is the option, then the size already set, then the first track's. With no blocks
    // and no option the size stays as it is.
    if (options.blockSize)
        pregap.blockSize = *options.blockSize;
    else if (pregap.blockSize == 0 && pregap.blocks != 0)
        pregap.blockSize = plan.tracks.front().blockSize;
    pregap.trackNumber = options.trackNumber.value_or(pregap.trackNumber);
    if (pregap.trackNumber == 0 && pregap.blocks != 0)
        pregap.trackNumber = uint8_t(plan.tracks.front().number);
    // The option can turn headers on but not off.
    pregap.headers = pregap.headers || options.headers;
    if (pregap.blockSize > MAX_BLOCK_SIZE)
        throw PlanError("a pre-gap block size of " + std::to_string(pregap.blockSize) +
                        " is above the driver's " + std::to_string(MAX_BLOCK_SIZE));
    // A table says where every track goes; an image's tracks follow the pre-gap.
    if (plan.kind == "tracks")
        return;
    const uint32_t newEnd = pregap.blocks == 0 ? 0 : pregap.startLba + pregap.blocks;
    // Tracks keep their distance from the pre-gap's end. Going from 150 to 300 blocks at LBA 0
    // moves a track from 150 to 300. The sum may wrap: 150 blocks at -150 end at 0.
    for (auto& track : plan.tracks)
        track.startLba = track.startLba - oldEnd + newEnd;
}

// The cast brings back the sign: a stored 4294967146 is -150.
int64_t FirstBlockOf(const SourcePlan& plan) {
    if (plan.pregap.blocks != 0)
        return int32_t(plan.pregap.startLba);
    return plan.tracks.empty() ? 0 : int32_t(plan.tracks.front().startLba);
}

// Shifts the whole plan forward when the disc is writable only from a later block, and returns
// whether it moved. A plan that starts at 0 on a disc writable from 12000 moves by 12000. It never
// moves a plan back; FitToNextWritable handles the opposite case.
bool MoveToNextWritable(SourcePlan& plan, int64_t nextWritable) {
    if (plan.tracks.empty())
        return false;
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

// Numbers the tracks in sequence from first, to follow those already on the disc. Gaps in the old
// numbering close up, unless the plan already starts at first, which leaves it untouched.
void NumberTracksFrom(SourcePlan& plan, uint32_t first) {
    constexpr uint32_t kLastTrackNumber = 99;
    if (plan.tracks.empty() || first == plan.tracks.front().number)
        return;
    // The last number counts, not the one after it: from 98, two tracks fit and three do not.
    if (first + plan.tracks.size() - 1 > kLastTrackNumber)
        throw PlanError("the disc holds tracks up to " + std::to_string(first - 1) + ": " +
                        std::to_string(plan.tracks.size()) + " more go past track 99");
    // Done before the loop, which overwrites the front track's number that the shift is taken
    // from. A pre-gap number of 0 means none was set and stays 0.
    if (plan.pregap.trackNumber != 0) {
        const int64_t shift = int64_t(first) - int64_t(plan.tracks.front().number);
        plan.pregap.trackNumber = uint8_t(int64_t(plan.pregap.trackNumber) + shift);
    }
    for (size_t i = 0; i < plan.tracks.size(); ++i)
        plan.tracks[i].number = first + uint32_t(i);
}

// Fills the space between the next writable block and the plan's start by growing the pre-gap
// backwards; the tracks stay where they are. If the limit allows it, a plan at 0 on a disc
// writable from -150 gets 150 pre-gap blocks. A wider gap leaves the plan unchanged.
bool FitToNextWritable(SourcePlan& plan, int64_t nextWritable) {
    if (plan.tracks.empty())
        return false;
    const int64_t gap = FirstBlockOf(plan) - nextWritable;
    if (gap <= 0 || gap > kMaxLeadingPregap)
        return false;
    Pregap& pregap = plan.pregap;
    // A new pre-gap takes its layout from the first track; an existing one keeps its own and only
    // grows.
    if (pregap.blocks == 0) {
        const PlannedTrack& first = plan.tracks.front();
        pregap.blockSize = first.blockSize;
        pregap.trackNumber = uint8_t(first.number);
        pregap.headers = false;
    }
    pregap.blocks += uint32_t(gap);
    pregap.startLba = uint32_t(int32_t(nextWritable));
    return true;
}

std::string ObjectNameFor(const fs::path& file, const std::vector<kilnar::VolumeInfo>& volumes) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(file), error);
    const kilnar::VolumeInfo* best = nullptr;
    fs::path bestRelative;
    size_t bestDepth = 0;
    for (const auto& volume : volumes) {
        const fs::path root = fs::weakly_canonical(fs::path(volume.path), error);
        if (error)
            continue;
        // Paths are compared by component, so /srv/disk does not match /srv/disk2.
        auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        // A trailing empty element (a path ending in a separator) matches anything.
        if (rootEnd != root.end() && !(std::next(rootEnd) == root.end() && rootEnd->empty()))
            continue;
        const size_t depth = size_t(std::distance(root.begin(), root.end()));
        // Volumes may be nested: the deepest match wins, and of two equally deep the first listed.
        if (best == nullptr || depth > bestDepth) {
            best = &volume;
            bestDepth = depth;
            bestRelative = fs::path();
            for (auto it = fileAt; it != real.end(); ++it)
                bestRelative /= *it;
        }
    }
    // An empty remainder means the path is the volume's root itself, which names no file.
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
