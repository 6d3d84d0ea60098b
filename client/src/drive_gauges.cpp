/*
 * Samples a recorder's buffer, asking the host first and the drive itself when the host gives no
 * usable answer. The reader remembers that outcome, so one instance should serve a whole job.
 * Gauges left unanswered stay empty, which is different from zero.
 */
#include "drive_gauges.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kilnar_cli {

DriveGauges GaugeReader::read(kilnar::Client& client, kilnar::Device& device) {
    DriveGauges gauges;
    if (hostAnswers_ && !target_.empty()) {
        std::string message;
        if (kilnar::Succeeded(client.disc(target_, "info", message))) {
            // Parsing without exceptions turns malformed text into a value that is not an object,
            // which leads to the drive's own command below.
            const auto state = nlohmann::json::parse(message, nullptr, false);
            if (state.is_object()) {
                const uint64_t size = state.value("bufferBytes", uint64_t(0));
                const uint64_t fill = state.value("bufferFill", uint64_t(0));
                if (size != 0) {
                    gauges.bufferPercent = uint32_t(std::min<uint64_t>(100, fill * 100 / size));
                    gauges.bufferedBytes = fill;
                }
                // The key is tested first so that a missing count stays unknown instead of reading
                // as no underruns.
                if (state.contains("recordingUnderruns"))
                    gauges.underruns = state.value("recordingUnderruns", uint64_t(0));
                return gauges;
            }
        }
        hostAnswers_ = false; // not an administrator, or not an emulated recorder
    }
    // READ BUFFER CAPACITY in bytes: buffer length, then blank length.
    std::vector<uint8_t> answer(12);
    const uint8_t cdb[10] = {0x5C, 0, 0, 0, 0, 0, 0, 0, uint8_t(answer.size()), 0};
    const auto result = device.scsi(cdb, answer, false);
    if (result.good() && result.dataLength >= 12) {
        const auto be32 = [&answer](size_t at) {
            return uint32_t(answer[at]) << 24 | uint32_t(answer[at + 1]) << 16 |
                   uint32_t(answer[at + 2]) << 8 | answer[at + 3];
        };
        const uint32_t length = be32(4);
        const uint32_t blank = be32(8);
        // The blank part is what is still free: length 1000 and blank 250 give 75 percent and 750
        // bytes. The test prevents a division by zero and an unsigned wrap.
        if (length != 0 && blank <= length) {
            gauges.bufferPercent = uint32_t(uint64_t(length - blank) * 100 / length);
            gauges.bufferedBytes = length - blank;
        }
    }
    return gauges;
}

} // namespace kilnar_cli
