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

} // namespace

std::optional<int64_t> NextWritableAddress(kilnar::Device& device) {
    constexpr uint8_t kByTrackNumber = 0x01;
    constexpr uint8_t kInvisibleTrack = 0xFF;
    constexpr uint8_t kNextWritableValid = 0x01;
    std::vector<uint8_t> info(28);
    const uint8_t cdb[10] = {0x52, kByTrackNumber,       0, 0, 0, kInvisibleTrack, 0,
                             0,    uint8_t(info.size()), 0};
    const auto result = device.scsi(cdb, info, false);
    if (!result.good() || result.dataLength < 16 || (info[7] & kNextWritableValid) == 0)
        return std::nullopt;
    // A CD's first pre-gap lies before LBA 0: the address is a signed 32-bit number.
    return int32_t(uint32_t(info[12]) << 24 | uint32_t(info[13]) << 16 | uint32_t(info[14]) << 8 |
                   info[15]);
}

SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan,
                            bool nextSessionAllowed) {
    SessionSetup setup;
    if (!plan.cdText.empty())
        throw PlanError("the sheet gives CD-TEXT (TITLE, PERFORMER, SONGWRITER or CDTEXTFILE), "
                        "which this version does not write into the lead-in; take those lines "
                        "out to record the rest");
    const auto profile = CurrentProfile(device);
    const bool cd = profile && (*profile == kProfileCdR || *profile == kProfileCdRw);
    // DVD+R and the media without a write-parameters page record as they are.
    if (!cd && profile != kProfileDvdMinusR)
        return setup;
    WriteParameters parameters;
    parameters.nextSessionAllowed = nextSessionAllowed;
    const bool sessionAtOnce = cd && NeedsSessionAtOnce(plan);
    if (!cd)
        parameters.writeType = WriteType::Incremental; // DVD-R has no track at once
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
    setup.sessionAtOnce = true;
    return setup;
}

} // namespace kilnar_cli
