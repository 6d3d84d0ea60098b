/*
 * Finds out whether drive and disc can do a test write, and switches that mode on or off.
 * CheckTestWrite asks for two features and accepts either; SelectTestWrite reads the
 * write-parameters page, changes one bit and sends it back. Both return an empty string on success
 * and otherwise the message to show.
 */
#include "test_write.h"

#include <vector>

#include <fmt/format.h>

#include "drive_queries.h"

namespace kilnar_cli {
namespace {

constexpr uint16_t kTrackAtOnce = 0x002D, kDvdMinusWrite = 0x002F;
constexpr uint8_t kTestWriteInFeature = 0x04; // byte 4 of both features
constexpr uint8_t kTestWriteInPage = 0x10;    // write parameters, byte 2
constexpr size_t kModeHeader = 8;

// Whether `feature` is current and says Test Write.
bool FeatureHasTestWrite(kilnar::Device& device, uint16_t feature) {
    constexpr uint8_t kOneFeature = 0x02;
    constexpr size_t kHeader = 8;
    // Room for the header and the first 8 bytes of one feature descriptor.
    std::vector<uint8_t> answer(kHeader + 8);
    const uint8_t cdb[10] = {0x46,
                             kOneFeature,
                             uint8_t(feature >> 8),
                             uint8_t(feature),
                             0,
                             0,
                             0,
                             0,
                             uint8_t(answer.size()),
                             0};
    const auto result = device.scsi(cdb, answer, false);
    // An answer with no descriptor, just the header, is too short and counts as no.
    if (!result.good() || result.dataLength < answer.size())
        return false;
    const bool current = (answer[kHeader + 2] & 0x01) != 0;
    const uint16_t code = uint16_t(answer[kHeader] << 8 | answer[kHeader + 1]);
    return code == feature && current && (answer[kHeader + 4] & kTestWriteInFeature) != 0;
}

} // namespace

std::string CheckTestWrite(kilnar::Device& device, const std::string& name) {
    // The second feature is queried only if the first says no.
    if (FeatureHasTestWrite(device, kTrackAtOnce) || FeatureHasTestWrite(device, kDvdMinusWrite))
        return {};
    const auto profile = CurrentProfile(device);
    return fmt::format("the {} in {} has no test write: --dummy would record it for real; "
                       "nothing was recorded (test writes go on CD-R, CD-RW, DVD-R, DVD-RW and "
                       "DVD-R DL)",
                       profile ? ProfileName(*profile) : std::string("disc"), name);
}

std::string SelectTestWrite(kilnar::Device& device, bool on) {
    // 255 is the most that the single length byte filled in below can ask for.
    std::vector<uint8_t> page(255);
    const uint8_t sense[10] = {0x5A, 0, 0x05, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    const auto sensed = device.scsi(sense, page, false);
    if (!sensed.good())
        return CommandFailure("MODE SENSE of the write-parameters page", sensed);
    // Bytes 6 and 7 give the length of the block descriptors before the page: 0 puts it at 8, 8
    // puts it at 16.
    const size_t at = kModeHeader + size_t(page[6] << 8 | page[7]);
    if (sensed.dataLength < at + 4 || (page[at] & 0x3F) != 0x05)
        return "MODE SENSE returned no write-parameters page";
    // Sends back no more than the page itself: at offset 8 with a page length of 50, that is 60
    // bytes.
    page.resize(std::min<size_t>(sensed.dataLength, at + 2 + page[at + 1]));
    page[0] = page[1] = 0; // the mode data length is reserved in MODE SELECT
    page[at] &= 0x3F;      // without the parameters-savable bit
    // The other bits of this byte keep their values: 0x01 becomes 0x11 when on, and 0x11 becomes
    // 0x01 when off.
    page[at + 2] = uint8_t((page[at + 2] & ~kTestWriteInPage) | (on ? kTestWriteInPage : 0));
    const uint8_t select[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    const auto selected = device.scsi(select, page, true);
    if (!selected.good())
        return CommandFailure(on ? "MODE SELECT of the test write"
                                 : "MODE SELECT without the test "
                                   "write",
                              selected);
    return {};
}

} // namespace kilnar_cli
