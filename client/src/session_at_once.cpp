/*
 * Asks the drive for its next writable address, and sets it up for session-at-once when a plan
 * needs it. The setup reads the write-parameters page, changes three fields, writes it back and
 * then sends the cue sheet. The first refused step ends it with a message in failure; a default
 * SessionSetup means there was nothing to do.
 */
#include "session_at_once.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cue_sheet_builder.h"
#include "drive_queries.h"
#include "names.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

constexpr uint8_t kWriteParametersPage = 0x05;
constexpr uint8_t kSessionAtOnce = 2;
constexpr uint8_t kTrackModeData = 0x04;
constexpr size_t kModeHeader = 8; // mode parameter header(10)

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

SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan) {
    SessionSetup setup;
    if (!NeedsSessionAtOnce(plan))
        return setup;
    const auto profile = CurrentProfile(device);
    if (!profile || (*profile != kProfileCdR && *profile != kProfileCdRw))
        return setup; // DVD media record every block size the job asks for as it is
    // Built before any command changes the drive, so a PlanError leaves the write parameters as
    // they were.
    std::vector<uint8_t> sheet = BuildCueSheet(plan);
    const PlannedTrack& first = plan.tracks.front();
    // A generated pre-gap is recorded first, so its block size, when there is one, sets the data
    // block type.
    const uint32_t firstSize = plan.pregap.blocks ? plan.pregap.blockSize : first.blockSize;

    // The page as the drive has it, with the write type, track mode and data block type set.
    std::vector<uint8_t> sensed(255);
    const uint8_t senseCdb[10] = {0x5A, 0, kWriteParametersPage, 0, 0, 0, 0, 0, 255, 0};
    const auto senseResult = device.scsi(senseCdb, sensed, false);
    if (!senseResult.good()) {
        setup.failure = CommandFailure("MODE SENSE of the write-parameters page", senseResult);
        return setup;
    }
    // Block descriptors may sit between header and page; their length is big-endian in bytes 6 and
    // 7. With 8 bytes of them the page starts at 16.
    const size_t pageAt = kModeHeader + size_t(sensed[6] << 8 | sensed[7]);
    // Five bytes are needed because the edits below reach pageAt + 4. The mask drops the flag bits
    // above the page code.
    if (senseResult.dataLength < pageAt + 5 || (sensed[pageAt] & 0x3F) != kWriteParametersPage) {
        setup.failure = "MODE SENSE returned no write-parameters page";
        return setup;
    }
    // The page's length byte does not count the two bytes before it: a length of 50 ends the page
    // 52 bytes after pageAt. Anything beyond what arrived is not sent back.
    const size_t length = std::min<size_t>(senseResult.dataLength, pageAt + 2 + sensed[pageAt + 1]);
    std::vector<uint8_t> list(sensed.begin(), sensed.begin() + long(length));
    list[0] = list[1] = 0; // the mode data length is reserved in MODE SELECT
    list[pageAt] &= 0x3F;  // without the parameters-savable bit
    // Only the low four bits hold the write type; the drive's flags above them are kept, so 0x61
    // becomes 0x62.
    list[pageAt + 2] = uint8_t((list[pageAt + 2] & 0xF0) | kSessionAtOnce);
    list[pageAt + 3] = uint8_t((list[pageAt + 3] & 0xF0) | (first.audio ? 0 : kTrackModeData));
    list[pageAt + 4] = uint8_t((list[pageAt + 4] & 0xF0) | DataBlockTypeOf(firstSize));
    // 0x10 is the page-format bit, which says the list holds standard mode pages.
    const uint8_t selectCdb[10] = {
        0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(list.size() >> 8), uint8_t(list.size()), 0};
    const auto selected = device.scsi(selectCdb, list, true);
    if (!selected.good()) {
        setup.failure = CommandFailure("MODE SELECT of session-at-once", selected);
        return setup;
    }

    // The sheet's length is a 24-bit big-endian number in bytes 6 to 8.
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
    // Set only once the drive has taken the page and the sheet.
    setup.sessionAtOnce = true;
    return setup;
}

} // namespace kilnar_cli
