// Named sense keys and additional sense codes the emulated devices answer with, and the one
// helper that turns them into a CHECK CONDITION outcome.
#pragma once

#include <cstdint>

#include "scsiport/target.h"

namespace targets {

struct SenseCode {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
    friend bool operator==(const SenseCode&, const SenseCode&) = default;
};

namespace sense {
inline constexpr SenseCode kNoSense{0x00, 0x00, 0x00};
inline constexpr SenseCode kMediumNotPresent{0x02, 0x3A, 0x00};
inline constexpr SenseCode kLongWriteInProgress{0x02, 0x04, 0x08};
inline constexpr SenseCode kFormatInProgress{0x02, 0x04, 0x04};
inline constexpr SenseCode kOperationInProgress{0x02, 0x04, 0x07};
inline constexpr SenseCode kWriteError{0x03, 0x0C, 0x00};
inline constexpr SenseCode kLossOfStreaming{0x03, 0x0C, 0x09};
inline constexpr SenseCode kInvalidOpcode{0x05, 0x20, 0x00};
inline constexpr SenseCode kLbaOutOfRange{0x05, 0x21, 0x00};
inline constexpr SenseCode kInvalidAddressForWrite{0x05, 0x21, 0x02};
inline constexpr SenseCode kInvalidFieldInCdb{0x05, 0x24, 0x00};
inline constexpr SenseCode kParameterListLengthError{0x05, 0x1A, 0x00};
inline constexpr SenseCode kInvalidFieldInParameterList{0x05, 0x26, 0x00};
inline constexpr SenseCode kSavingNotSupported{0x05, 0x39, 0x00};
// A WRITE to a DVD+RW or BD-RE that has not been formatted.
inline constexpr SenseCode kCannotWriteIncompatibleFormat{0x05, 0x30, 0x05};
// BLANK or FORMAT UNIT on a medium that takes neither.
inline constexpr SenseCode kCannotFormatIncompatibleMedium{0x05, 0x30, 0x06};
inline constexpr SenseCode kCommandSequenceError{0x05, 0x2C, 0x00};
inline constexpr SenseCode kIncompatibleMedium{0x05, 0x30, 0x02};
inline constexpr SenseCode kIllegalModeForThisTrack{0x05, 0x64, 0x00};
inline constexpr SenseCode kMediumRemovalPrevented{0x05, 0x53, 0x02};
inline constexpr SenseCode kMediumMayHaveChanged{0x06, 0x28, 0x00};
inline constexpr SenseCode kPowerOnReset{0x06, 0x29, 0x00};
} // namespace sense

// CHECK CONDITION with fixed-format sense for `code`.
[[nodiscard]] inline scsiport::ScsiOutcome Check(const SenseCode& code) {
    return scsiport::CheckCondition(code.key, code.asc, code.ascq);
}

// The sense an outcome carries (kNoSense when it carries none).
[[nodiscard]] inline SenseCode SenseOf(const scsiport::ScsiOutcome& outcome) {
    if (!outcome.senseValid)
        return sense::kNoSense;
    return {uint8_t(outcome.sense[2] & 0x0F), outcome.sense[12], outcome.sense[13]};
}

} // namespace targets
