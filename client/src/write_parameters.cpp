#include "write_parameters.h"

#include <algorithm>
#include <vector>

#include "drive_queries.h"

namespace kilnar_cli {
namespace {

constexpr uint8_t kWriteParametersPage = 0x05;
constexpr size_t kModeHeader = 8; // mode parameter header(10)
constexpr size_t kPageLength = 0x32 + 2;

// Byte 2: LS_V (0x20) and test write (0x10) go; BUFE stays as the drive has it.
constexpr uint8_t kKeepInByte2 = 0x40;
constexpr uint8_t kNextSession = 0xC0; // byte 3, multi-session 11b
constexpr uint8_t kSessionFormatXa = 0x20;
constexpr uint8_t kValid = 0x80; // MCVAL, TCVAL
constexpr size_t kCatalogueAt = 16;
constexpr size_t kIsrcAt = 32;

// A valid bit, the characters, and the frame fields after them (zero: the drive's choice).
void PutText(uint8_t* field, const std::string& text, size_t width) {
    std::fill_n(field, width + 3, 0);
    if (text.empty())
        return;
    field[0] = kValid;
    std::copy_n(text.begin(), std::min(text.size(), width), field + 1);
}

} // namespace

std::string SelectWriteParameters(kilnar::Device& device, const WriteParameters& parameters) {
    std::vector<uint8_t> sensed(255);
    const uint8_t senseCdb[10] = {0x5A, 0, kWriteParametersPage, 0, 0, 0, 0, 0, 255, 0};
    const auto senseResult = device.scsi(senseCdb, sensed, false);
    if (!senseResult.good())
        return CommandFailure("MODE SENSE of the write-parameters page", senseResult);
    const size_t at = kModeHeader + size_t(sensed[6] << 8 | sensed[7]);
    if (senseResult.dataLength < at + kPageLength || (sensed[at] & 0x3F) != kWriteParametersPage ||
        sensed[at + 1] + 2u < kPageLength)
        return "MODE SENSE returned no whole write-parameters page";
    const size_t length = std::min<size_t>(senseResult.dataLength, at + 2 + sensed[at + 1]);
    std::vector<uint8_t> list(sensed.begin(), sensed.begin() + long(length));
    list[0] = list[1] = 0; // the mode data length is reserved in MODE SELECT
    list[at] &= 0x3F;      // without the parameters-savable bit
    uint8_t* page = list.data() + at;
    page[2] = uint8_t((page[2] & kKeepInByte2) | uint8_t(parameters.writeType));
    page[3] =
        uint8_t((parameters.nextSessionAllowed ? kNextSession : 0) | (parameters.trackMode & 0x0F));
    page[4] = uint8_t((page[4] & 0xF0) | (parameters.dataBlockType & 0x0F));
    page[5] = 0; // link size
    page[7] = 0; // host application code
    page[8] = parameters.modeTwoSession ? kSessionFormatXa : 0;
    std::fill_n(page + 10, 4, 0); // packet size
    PutText(page + kCatalogueAt, parameters.catalogue, 13);
    PutText(page + kIsrcAt, parameters.isrc, 12);
    const uint8_t selectCdb[10] = {
        0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(list.size() >> 8), uint8_t(list.size()), 0};
    const auto selected = device.scsi(selectCdb, list, true);
    if (!selected.good())
        return CommandFailure("MODE SELECT of the write-parameters page", selected);
    return {};
}

} // namespace kilnar_cli
