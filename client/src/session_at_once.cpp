#include "session_at_once.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cue_sheet_builder.h"
#include "drive_queries.h"
#include "names.h"
#include "sense.h"
#include "write_parameters.h"

namespace kilnar_cli {
namespace {

constexpr uint8_t kTrackModeData = 0x04;

// Packed R-W: each byte one 6-bit symbol, 24 symbols to an 18-byte pack, four packs a block.
void PutPackedPack(const uint8_t* pack, uint8_t* symbols) {
    uint32_t bits = 0;
    int held = 0;
    size_t in = 0;
    for (size_t i = 0; i < 24; ++i) {
        if (held < 6) {
            bits = bits << 8 | pack[in++];
            held += 8;
        }
        held -= 6;
        symbols[i] = uint8_t((bits >> held) & 0x3F);
    }
}

// Where the lead-in starts, from the ATIP.
std::optional<int64_t> LeadInStart(kilnar::Device& device, std::string& failure) {
    std::vector<uint8_t> atip(28);
    const uint8_t cdb[10] = {0x43, 0x02, 0x04, 0, 0, 0, 0, 0, uint8_t(atip.size()), 0};
    const auto result = device.scsi(cdb, atip, false);
    if (!result.good() || result.dataLength < 11) {
        failure = result.good() ? "READ TOC (ATIP) gave no start of the lead-in"
                                : CommandFailure("READ TOC (ATIP)", result);
        return std::nullopt;
    }
    const int64_t frames = (int64_t(atip[8]) * 60 + atip[9]) * 75 + atip[10];
    // Minutes from 90 on count back from the program area's start.
    return atip[8] >= 90 ? frames - 450'150 : frames - 150;
}

// The CD-TEXT packs, over and over, into the lead-in up to the program area.
std::string WriteLeadInText(kilnar::Device& device, const std::vector<uint8_t>& packs,
                            int64_t programStart) {
    constexpr size_t kPack = 18, kBlock = 96, kChunkBlocks = 512;
    std::string failure;
    const auto start = LeadInStart(device, failure);
    if (!start)
        return failure;
    const size_t count = packs.size() / kPack;
    size_t next = 0;
    std::vector<uint8_t> chunk;
    for (int64_t lba = *start; lba < programStart;) {
        const auto blocks = uint32_t(std::min<int64_t>(kChunkBlocks, programStart - lba));
        chunk.assign(size_t(blocks) * kBlock, 0);
        for (size_t at = 0; at < chunk.size(); at += 24, next = (next + 1) % count)
            PutPackedPack(&packs[next * kPack], &chunk[at]);
        const uint32_t address = uint32_t(int32_t(lba));
        const uint8_t cdb[10] = {0x2A,
                                 0,
                                 uint8_t(address >> 24),
                                 uint8_t(address >> 16),
                                 uint8_t(address >> 8),
                                 uint8_t(address),
                                 0,
                                 uint8_t(blocks >> 8),
                                 uint8_t(blocks),
                                 0};
        const auto written = device.scsi(cdb, chunk, true);
        if (!written.good())
            return CommandFailure("WRITE(10) of the lead-in's CD-TEXT", written);
        lba += blocks;
    }
    return {};
}

} // namespace

std::optional<int64_t> NextWritableAddress(kilnar::Device& device) {
    constexpr uint8_t kByTrackNumber = 0x01;
    constexpr uint8_t kInvisibleTrack = 0xFF;
    constexpr uint8_t kNextWritableValid = 0x01;
    std::vector<uint8_t> info(28);
    const uint8_t cdb[10] = {0x52, kByTrackNumber,       0, 0, 0, kInvisibleTrack, 0,
                             0,    uint8_t(info.size()), 0};
    const auto result = device.scsi(cdb, info, false);
    // The address ends at byte 15, so 16 bytes must have arrived, and the drive must also flag it
    // as valid.
    if (!result.good() || result.dataLength < 16 || (info[7] & kNextWritableValid) == 0)
        return std::nullopt;
    // A CD's first pre-gap lies before LBA 0: the address is a signed 32-bit number.
    return int32_t(uint32_t(info[12]) << 24 | uint32_t(info[13]) << 16 | uint32_t(info[14]) << 8 |
                   info[15]);
}

SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan,
                            bool nextSessionAllowed) {
    SessionSetup setup;
    const auto profile = CurrentProfile(device);
    const bool cd = profile && (*profile == kProfileCdR || *profile == kProfileCdRw);
    if (!cd && CarriesCdCodes(plan))
        throw PlanError("audio tracks, CD-TEXT, ISRCs, catalogue numbers, flags and indexes go "
                        "on a CD; the disc in " +
                        device.name() + " is " + ProfileName(profile.value_or(0)));
    // DVD+R and the media without a write-parameters page record as they are.
    const bool dvdMinus = profile == kProfileDvdMinusR || profile == kProfileDvdMinusRw ||
                          profile == kProfileDvdMinusRDl;
    if (!cd && !dvdMinus)
        return setup;
    WriteParameters parameters;
    parameters.nextSessionAllowed = nextSessionAllowed;
    const bool sessionAtOnce = cd && NeedsSessionAtOnce(plan);
    if (!cd)
        parameters.writeType = WriteType::Incremental; // DVD-R/RW have no track at once
    std::vector<uint8_t> sheet;
    if (sessionAtOnce) {
        sheet = BuildCueSheet(plan);
        const PlannedTrack& first = plan.tracks.front();
        parameters.writeType = WriteType::SessionAtOnce;
        parameters.trackMode = first.audio ? 0 : kTrackModeData;
        parameters.dataBlockType =
            DataBlockTypeOf(plan.pregap.blocks ? plan.pregap.blockSize : first.blockSize);
        parameters.modeTwoSession = std::any_of(plan.tracks.begin(), plan.tracks.end(),
                                                [](const PlannedTrack& t) { return t.mode2; });
    }
    if (std::string failure = SelectWriteParameters(device, parameters); !failure.empty()) {
        setup.failure = failure;
        return setup;
    }
    if (!sessionAtOnce)
        return setup;
    const uint8_t cueCdb[10] = {0x5D,
                                0,
                                0,
                                0,
                                0,
                                0,
                                uint8_t(sheet.size() >> 16),
                                uint8_t(sheet.size() >> 8),
                                uint8_t(sheet.size()),
                                0};
    const auto sent = device.scsi(cueCdb, sheet, true);
    if (!sent.good()) {
        setup.failure = CommandFailure("SEND CUE SHEET", sent);
        return setup;
    }
    if (!plan.cdText.empty()) {
        setup.failure = WriteLeadInText(device, plan.cdText, FirstBlockOf(plan));
        if (!setup.failure.empty())
            return setup;
    }
    setup.sessionAtOnce = true;
    return setup;
}

} // namespace kilnar_cli
