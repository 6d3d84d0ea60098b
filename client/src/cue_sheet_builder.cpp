/*
 * Lays a SourcePlan out as the byte table of a session-at-once recording, eight bytes to an entry,
 * and tells whether a plan needs that kind of recording. BuildCueSheet walks the plan in disc
 * order; FormOf picks the control and data form bytes, Put turns an address into minutes, seconds
 * and frames, and PutText packs the catalogue number and ISRCs. The tracks must join without a
 * gap, as the table gives starting points and no lengths. What cannot be expressed throws
 * PlanError, so a caller gets a whole sheet or none.
 */
#include "cue_sheet_builder.h"

#include <algorithm>
#include <string>

namespace kilnar_cli {
namespace {

constexpr uint32_t kUserBlock = 2048;
constexpr uint32_t kModeTwoBlock = 2336;
constexpr uint32_t kRawBlock = 2352;
// A raw block with 96 bytes of sub-channel after it: 2352 + 96.
constexpr uint32_t kRawSubchannelBlock = 2448;
constexpr uint8_t kAdrPosition = 0x01;
constexpr uint8_t kControlData = 0x40; // CTL bit 2, in the high nibble
constexpr uint8_t kLeadOutTrack = 0xAA;
constexpr uint8_t kRawSubchannel = 0x40; // data form bits 7-6 = 01b: raw P-W after each sector
// Two seconds of 75 frames: LBA 0 is 00:02:00 on the disc, and LBA -150 is 00:00:00.
constexpr int64_t kMsfOffset = 150;
constexpr int64_t kFramesPerMinute = 60 * 75;

constexpr uint8_t kControlFourChannel = 0x80, kControlCopyPermitted = 0x20,
                  kControlPreEmphasis = 0x10;
constexpr uint8_t kScms = 0x80; // the SCMS byte's alternate copy bit
constexpr uint8_t kAdrCatalogue = 0x02, kAdrIsrc = 0x03;

struct Form {
    uint8_t control;  // CTL/ADR byte
    uint8_t dataForm; // what the host sends per block
    uint8_t scms = 0;
};

// Gives 0x41/0x10 for 2048-byte data, 0x01/0x00 for plain audio and 0x41/0x53 for raw mode 2 with
// sub-channel (0x13 | 0x40). `track` serves the message only.
Form FormOf(uint32_t blockSize, bool audio, bool mode2, uint32_t track) {
    const uint8_t control = uint8_t(kAdrPosition | (audio ? 0 : kControlData));
    const uint8_t raw = audio ? 0x00 : mode2 ? 0x13 : 0x11;
    switch (blockSize) {
    case kUserBlock:
        // Audio has no 2048- or 2336-byte form, so those cases leave the switch for the throw at
        // the end.
        if (!audio)
            return {control, 0x10};
        break;
    case kModeTwoBlock:
        if (!audio)
            return {control, 0x12};
        break;
    case kRawBlock:
        return {control, raw};
    case kRawSubchannelBlock:
        return {control, uint8_t(raw | kRawSubchannel)};
    default:
        break;
    }
    throw PlanError("track " + std::to_string(track) + ": " + std::to_string(blockSize) + "-byte " +
                    (audio ? "audio " : "") +
                    "blocks have no form in a session-at-once cue sheet (2048, 2336, 2352 or "
                    "2448 bytes)");
}

void Put(std::vector<uint8_t>& sheet, Form form, uint8_t track, uint8_t index, uint32_t lba) {
    // The plan keeps addresses as the driver sends them: 32 bits, two's complement below 0.
    const int64_t frames = int64_t(int32_t(lba)) + kMsfOffset;
    // The minute goes up to 99, so the last address is frame 449999, or 99:59:74.
    if (frames < 0 || frames >= 100 * kFramesPerMinute)
        throw PlanError("LBA " + std::to_string(int32_t(lba)) +
                        " lies outside what a CD cue sheet can address");
    // The time is written in plain binary. LBA 11110 is frame 11260, which gives 2, 30 and 10.
    sheet.insert(sheet.end(), {form.control, track, index, form.dataForm, form.scms,
                               uint8_t(frames / kFramesPerMinute), uint8_t(frames / 75 % 60),
                               uint8_t(frames % 75)});
}

// Two entries of text: a catalogue number (7 and 6 digits, then a zero) or a track's ISRC (its
// number, then 6 and 6 characters).
void PutText(std::vector<uint8_t>& sheet, uint8_t adr, uint8_t track, const std::string& text) {
    // `lead` is where the text starts in an entry: after the ADR byte, or after ADR and track
    // number. Seven digits from byte 1, or six characters from byte 2, fill the eight bytes
    // exactly, so the text has to be 13 digits or 12 characters long.
    const size_t first = adr == kAdrCatalogue ? 7 : 6;
    const size_t lead = adr == kAdrCatalogue ? 1 : 2;
    for (size_t half = 0; half < 2; ++half) {
        std::vector<uint8_t> entry(8, 0);
        entry[0] = adr;
        if (lead == 2)
            entry[1] = track;
        const size_t from = half == 0 ? 0 : first;
        const size_t to = half == 0 ? first : text.size();
        std::copy(text.begin() + long(from), text.begin() + long(to), entry.begin() + long(lead));
        sheet.insert(sheet.end(), entry.begin(), entry.end());
    }
}

} // namespace

// False only when all blocks, the generated pre-gap's included, are 2048 bytes and the plan
// carries no codes.
bool NeedsSessionAtOnce(const SourcePlan& plan) {
    if (plan.pregap.blocks != 0 && plan.pregap.blockSize != kUserBlock)
        return true;
    if (CarriesCdCodes(plan))
        return true;
    for (const auto& track : plan.tracks)
        if (track.blockSize != kUserBlock)
            return true;
    return false;
}

// One audio track is enough, even without a code of its own.
bool CarriesCdCodes(const SourcePlan& plan) {
    if (!plan.catalogue.empty() || !plan.cdText.empty())
        return true;
    return std::any_of(plan.tracks.begin(), plan.tracks.end(), [](const PlannedTrack& t) {
        return t.audio || !t.isrc.empty() || !t.laterIndexes.empty() || t.copyPermitted ||
               t.preEmphasis || t.fourChannel || t.scms;
    });
}

uint8_t DataBlockTypeOf(uint32_t blockSize) {
    switch (blockSize) {
    case kUserBlock:
        return 8; // mode 1
    case kModeTwoBlock:
        return 9; // mode 2
    case kRawBlock:
        return 0; // raw
    case kRawSubchannelBlock:
        return 2; // raw with P-W sub-channel
    default:
        // Has to throw rather than fall back to 0, since 0 is itself a valid type, raw.
        throw PlanError("a " + std::to_string(blockSize) +
                        "-byte block has no session-at-once data block type");
    }
}

// Entries go in this order: catalogue number, lead-in, then for each track its ISRC, index 0 if it
// has a pre-gap, index 1 and later indexes, and the lead-out last. With a 150-block pre-gap from
// LBA -150 and 1000 blocks from LBA 0, index 0 is at 00:00:00, index 1 at 00:02:00 and the
// lead-out at 00:15:25.
std::vector<uint8_t> BuildCueSheet(const SourcePlan& plan) {
    if (plan.tracks.empty())
        throw PlanError("a cue sheet needs at least one track");
    const auto& first = plan.tracks.front();
    // The form of each entry of a track, with its flags.
    const auto formOf = [](const PlannedTrack& t, uint32_t blockSize) {
        Form form = FormOf(blockSize, t.audio, t.mode2, t.number);
        // The flags share the high nibble with the data bit: audio with copy permitted and
        // pre-emphasis is 0x01 | 0x20 | 0x10 = 0x31.
        form.control |= uint8_t((t.fourChannel ? kControlFourChannel : 0) |
                                (t.copyPermitted ? kControlCopyPermitted : 0) |
                                (t.preEmphasis ? kControlPreEmphasis : 0));
        form.scms = t.scms ? kScms : 0;
        return form;
    };
    std::vector<uint8_t> sheet;
    if (!plan.catalogue.empty())
        PutText(sheet, kAdrCatalogue, 0, plan.catalogue);
    // With CD-TEXT the host writes the lead-in's R-W sub-channel.
    constexpr uint8_t kLeadInWithText = 0x41;
    Form leadIn = formOf(first, first.blockSize);
    if (!plan.cdText.empty())
        leadIn.dataForm = kLeadInWithText;
    // The lead-in entry carries the address where the program area begins, which is the generated
    // pre-gap when there is one.
    Put(sheet, leadIn, 0, 0, plan.pregap.blocks ? plan.pregap.startLba : first.startLba);
    if (plan.pregap.blocks != 0) {
        // Unsigned wrap-around makes this work below zero: -150 is stored as 0xFFFFFF6A, and
        // adding 150 gives 0.
        if (plan.pregap.startLba + plan.pregap.blocks != first.startLba)
            throw PlanError("the pre-gap does not end where track " + std::to_string(first.number) +
                            " starts");
        // An ISRC goes ahead of its track's first position entry, which here is the pre-gap's; the
        // loop below then leaves it out for this track.
        if (!first.isrc.empty())
            PutText(sheet, kAdrIsrc, uint8_t(first.number), first.isrc);
        // Takes the pre-gap's own block size, which may differ from the track's.
        Put(sheet, formOf(first, plan.pregap.blockSize), uint8_t(first.number), 0,
            plan.pregap.startLba);
    }
    for (size_t i = 0; i < plan.tracks.size(); ++i) {
        const auto& track = plan.tracks[i];
        if (i > 0) {
            const auto& previous = plan.tracks[i - 1];
            if (previous.startLba + previous.blocks != track.startLba ||
                track.number != previous.number + 1)
                throw PlanError("track " + std::to_string(track.number) +
                                " does not follow track " + std::to_string(previous.number) +
                                " directly: a session at once is one run of blocks");
        }
        // A pre-gap of its own in the file is the track's index 0, unless a generated one
        // before track 1 already is.
        const bool ownPregap = track.pregapBlocks != 0 && track.pregapBlocks < track.blocks &&
                               !(i == 0 && plan.pregap.blocks != 0);
        if (!track.isrc.empty() && !(i == 0 && plan.pregap.blocks != 0))
            PutText(sheet, kAdrIsrc, uint8_t(track.number), track.isrc);
        const Form form = formOf(track, track.blockSize);
        if (ownPregap)
            Put(sheet, form, uint8_t(track.number), 0, track.startLba);
        // A track at LBA 5000 with 150 pre-gap blocks in its file has index 0 at 5000 and index 1
        // at 5150.
        Put(sheet, form, uint8_t(track.number), 1,
            track.startLba + (ownPregap ? track.pregapBlocks : 0));
        uint8_t index = 2;
        // Later indexes count from the track's start, pre-gap included, so one must lie beyond
        // index 1 and before the track's end.
        for (const uint32_t later : track.laterIndexes) {
            if (later >= track.blocks || later <= (ownPregap ? track.pregapBlocks : 0))
                throw PlanError("track " + std::to_string(track.number) + ": index " +
                                std::to_string(index) + " lies outside the track");
            Put(sheet, form, uint8_t(track.number), index++, track.startLba + later);
        }
    }
    const auto& last = plan.tracks.back();
    // The lead-out starts on the block after the last one recorded, and this entry is what fixes
    // the last track's length.
    Put(sheet, formOf(last, last.blockSize), kLeadOutTrack, 1, last.startLba + last.blocks);
    return sheet;
}

} // namespace kilnar_cli
