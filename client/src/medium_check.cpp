#include "medium_check.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "disc_closing.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kUnitAttention = 0x06;
constexpr uint8_t kMediumNotPresent = 0x3A;
// A disc just put in takes seconds to be read in; a close another command began, minutes.
constexpr auto kReadyWait = std::chrono::seconds(120);

// A CD's session closed for a next one: its lead-out (6750 blocks after the first session,
// 2250 after a later one), then the next session's lead-in (4500) and its first pre-gap (150).
constexpr uint64_t kCdFirstSessionGap = 6750 + 4500 + 150;
constexpr uint64_t kCdLaterSessionGap = 2250 + 4500 + 150;

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

double Megabytes(uint64_t blocks) {
    return double(blocks) * 2048 / 1e6;
}

std::string Blocks(uint64_t blocks) {
    return fmt::format("{} blocks ({:.1f} MB)", blocks, Megabytes(blocks));
}

// One past the plan's last block, signed: a pre-gap may start before LBA 0.
int64_t EndOf(const SourcePlan& plan) {
    int64_t end = FirstBlockOf(plan);
    if (plan.pregap.blocks != 0)
        end = std::max(end, int64_t(int32_t(plan.pregap.startLba)) + plan.pregap.blocks);
    for (const PlannedTrack& track : plan.tracks)
        end = std::max(end, int64_t(int32_t(track.startLba)) + track.blocks);
    return end;
}

// The Blocking field of the Random Readable feature: the blocks the medium records as one
// unit. The drive gives it whether or not the feature is current (a blank disc reads nothing).
std::optional<uint32_t> ReportedBlocking(kilnar::Device& device) {
    constexpr uint8_t kOneFeature = 0x02;
    constexpr uint16_t kRandomReadable = 0x0010;
    constexpr size_t kHeader = 8;
    std::vector<uint8_t> answer(kHeader + 4 + 8);
    const uint8_t cdb[10] = {0x46, kOneFeature, 0, uint8_t(kRandomReadable), 0,
                             0,    0,           0, uint8_t(answer.size()),   0};
    const auto result = device.scsi(cdb, answer, false);
    if (!result.good() || result.dataLength < answer.size())
        return std::nullopt;
    const uint16_t code = uint16_t(answer[kHeader] << 8 | answer[kHeader + 1]);
    const uint16_t blocking = uint16_t(answer[kHeader + 8] << 8 | answer[kHeader + 9]);
    if (code != kRandomReadable || blocking == 0)
        return std::nullopt;
    return blocking;
}

// Without the drive's figure: what the medium's family records as one unit (MMC's ECC block
// of DVD media, the cluster of BD media).
uint32_t FamilyBlocking(const std::optional<uint16_t>& profile) {
    if (!profile)
        return 1;
    if (*profile >= 0x0010 && *profile <= 0x002F)
        return 16;
    if (*profile >= 0x0040 && *profile <= 0x004F)
        return 32;
    return 1;
}

// READ CAPACITY: the blocks an overwritable medium holds from LBA 0.
std::optional<uint64_t> FormattedBlocks(kilnar::Device& device) {
    std::vector<uint8_t> answer(8);
    const uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto result = device.scsi(cdb, answer, false);
    if (!result.good() || result.dataLength < answer.size())
        return std::nullopt;
    return uint64_t(Be32(answer, 0)) + 1;
}

// Where the free figure comes from, in the order the drive's answers are trusted.
void FindRoom(kilnar::Device& device, const std::optional<uint16_t>& profile, const DiscState& disc,
              DiscRoom& room) {
    if (disc.writable && disc.writable->nextWritable && disc.writable->freeBlocks != 0) {
        room.nextWritable = disc.writable->nextWritable;
        room.freeBlocks = disc.writable->freeBlocks;
        room.freeFrom = fmt::format("READ TRACK INFORMATION of track {}", disc.writable->number);
        return;
    }
    if (disc.nextWritable && disc.lastLeadOutStart && *disc.lastLeadOutStart > *disc.nextWritable) {
        room.nextWritable = disc.nextWritable;
        room.freeBlocks = uint64_t(*disc.lastLeadOutStart - *disc.nextWritable);
        room.freeFrom = "READ DISC INFORMATION (its last possible lead-out)";
        return;
    }
    if (profile && IsOverwritable(*profile) && disc.status == DiscStatus::Complete)
        if (const auto blocks = FormattedBlocks(device)) {
            room.nextWritable = 0;
            room.freeBlocks = blocks;
            room.freeFrom = "READ CAPACITY (the formatted medium, written over)";
        }
}

} // namespace

DiscRoom FreeRoom(kilnar::Device& device, const std::optional<uint16_t>& profile,
                  const DiscState& disc) {
    DiscRoom room;
    FindRoom(device, profile, disc, room);
    return room;
}

bool IsOverwritable(uint16_t profile) {
    constexpr uint16_t kDvdRam = 0x0012, kDvdRwOverwrite = 0x0013, kDvdPlusRw = 0x001A,
                       kDvdPlusRwDualLayer = 0x002A, kBdRe = 0x0043;
    return profile == kDvdRam || profile == kDvdRwOverwrite || profile == kDvdPlusRw ||
           profile == kDvdPlusRwDualLayer || profile == kBdRe;
}

std::string CheckDiscPresent(kilnar::Device& device, const std::string& name, double timeScale) {
    // READ DISC INFORMATION rather than TEST UNIT READY: it is what the job's planning asks
    // next, and a drive answers it with the same not-ready sense.
    for (bool attentionSeen = false;;) {
        std::vector<uint8_t> info(34);
        const uint8_t cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, uint8_t(info.size()), 0};
        const auto result = device.scsi(cdb, info, false);
        if (result.good() || !kilnar::Succeeded(result.status))
            return {}; // ready, or the request itself failed: the later steps say why
        const auto sense = DecodeSense(result.sense);
        if (!sense)
            return {};
        if (sense->key == kUnitAttention && !attentionSeen) {
            attentionSeen = true; // a disc change or reset, reported once
            continue;
        }
        if (sense->key != kNotReady)
            return {};
        if (sense->asc == kMediumNotPresent)
            return fmt::format("there is no disc in {}{}: put in a blank disc (or an appendable "
                               "one) and try again; nothing was recorded",
                               name, sense->ascq == 0x02 ? " (its tray is open)" : "");
        break;
    }
    // Becoming ready, or still writing what an earlier command left: waited for a while.
    CloseOptions wait;
    wait.limit = kReadyWait;
    wait.timeScale = timeScale;
    wait.progress = false;
    const std::string failure = WaitUntilReady(device, wait, "before the job");
    if (failure.empty())
        return {};
    return fmt::format("{} is not ready ({}): wait until it is, then try again; nothing was "
                       "recorded",
                       name, failure);
}

MediumVerdict CheckRoom(kilnar::Device& device, const std::string& name,
                        const std::optional<uint16_t>& profile,
                        const std::optional<DiscState>& disc, const SourcePlan& plan,
                        const MediumOptions& options) {
    MediumVerdict verdict;
    DiscRoom& room = verdict.room;
    if (!disc) {
        verdict.notes.push_back(name + " does not describe its disc: the image's size is not "
                                       "checked against it");
        return verdict;
    }
    const bool overwritable = profile && IsOverwritable(*profile);
    if (disc->status == DiscStatus::Complete && !overwritable) {
        verdict.refusal = "the disc in " + name +
                          " is complete (closed): nothing more can be recorded on it; put in a "
                          "blank disc, or an appendable one";
        return verdict;
    }
    // A track a job left unclosed would take the next job's blocks as its own.
    if (!disc->tracks.empty() && disc->tracks.back().open) {
        const TrackInfo& open = disc->tracks.back();
        verdict.refusal = fmt::format(
            "the disc in {0} holds an open track (track {1}, from LBA {2}) that a job left "
            "unclosed: `kilnar close {0}` closes it (with --multi the disc stays appendable), then "
            "record; nothing was recorded",
            name, open.number, open.start);
        return verdict;
    }
    FindRoom(device, profile, *disc, room);
    room.recordingUnit = ReportedBlocking(device).value_or(FamilyBlocking(profile));
    const int64_t first = FirstBlockOf(plan);
    const int64_t start = room.nextWritable ? std::min(*room.nextWritable, first) : first;
    const int64_t unit = room.recordingUnit;
    int64_t end = EndOf(plan);
    if (end > 0 && unit > 1)
        end = (end + unit - 1) / unit * unit; // the close pads the last unit out
    room.neededBlocks = uint64_t(std::max<int64_t>(end - start, 0));
    if (!room.freeBlocks) {
        verdict.notes.push_back(name + " reports no free space on its disc: the image's size is "
                                       "not checked against it");
        return verdict;
    }
    if (room.neededBlocks > *room.freeBlocks) {
        const std::string padding =
            unit > 1 ? fmt::format(", its last {}-block unit padded out", unit) : std::string();
        const std::string figures = fmt::format(
            "{} needs {} blocks ({:.1f} MB{}) on the disc in {}, but the drive reports {} free",
            options.sourceName.empty() ? plan.file.string() : options.sourceName, room.neededBlocks,
            Megabytes(room.neededBlocks), padding, name, Blocks(*room.freeBlocks));
        if (!options.overburn) {
            verdict.refusal = figures + ": put in a larger disc, make the image smaller, or give "
                                        "--overburn to record past the stated capacity; nothing "
                                        "was recorded";
            return verdict;
        }
        verdict.notes.push_back("overburn: " + figures +
                                "; recording past the stated capacity as --overburn asks: "
                                "the drive may refuse the last blocks, and the disc may not "
                                "read back in every drive");
        return verdict;
    }
    if (options.multiSession && profile && IsCdProfile(*profile)) {
        room.sessionGap = disc->sessions == 0 ? kCdFirstSessionGap : kCdLaterSessionGap;
        if (room.neededBlocks + room.sessionGap > *room.freeBlocks)
            verdict.notes.push_back(fmt::format(
                "after this session the disc in {} has no room for another ({} free, {} needed "
                "here and {} for a next session's lead-out, lead-in and pre-gap): --multi leaves "
                "it appendable in name only",
                name, *room.freeBlocks, room.neededBlocks, room.sessionGap));
    }
    return verdict;
}

} // namespace kilnar_cli
