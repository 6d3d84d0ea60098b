// Where a WRITE may go on each medium, and the sense of each refusal: at the next writable
// address of a disc recorded in sequence (where the drive's buffer takes blocks in any
// number: a flush pads the recording unit); anywhere in the formatted area of a disc
// overwritten in place (in whole ECC blocks on a restricted-overwrite DVD-RW); over recorded
// whole clusters of a BD-R formatted with pseudo-overwrite, while free blocks remain to take
// the replacements; nowhere on a DVD+RW or BD-RE that has not been formatted. A test write
// goes at its simulated next writable address.
#include "recorder_impl.h"

namespace targets {

using Impl = EmulatedRecorder::Impl;

std::optional<SenseCode> Impl::writeRefusal(int64_t lba, uint32_t count) const {
    const auto& medium = disc->geometry();
    // A test write the disc cannot simulate records nothing for real either.
    if (testWriteSelected() && !simulating())
        return sense::kCommandSequenceError;
    if (simulating()) {
        if (!disc->nextWritable() || (count != 0 && lba != simulatedNextWritable()))
            return sense::kInvalidAddressForWrite;
        if (lba + count > disc->capacity())
            return sense::kLbaOutOfRange;
        return std::nullopt;
    }
    if (disc->overwriting()) {
        if (lba < 0 || lba + count > disc->capacity())
            return sense::kLbaOutOfRange;
        const int64_t unit = medium.recordingUnit;
        if (medium.alignedOverwrite && (lba % unit != 0 || count % unit != 0))
            return sense::kInvalidAddressForWrite;
        return std::nullopt;
    }
    if (medium.formatBeforeWrite)
        return sense::kCannotWriteIncompatibleFormat;
    const auto next = disc->nextWritable();
    if (next && count != 0 && lba < *next && disc->pseudoOverwrite()) {
        const int64_t cluster = medium.recordingUnit;
        if (lba < 0 || lba + count > disc->recordedEnd() || lba % cluster != 0 ||
            count % cluster != 0)
            return sense::kInvalidAddressForWrite;
        if (count > disc->capacity() - *next)
            return sense::kLbaOutOfRange;
        return std::nullopt;
    }
    if (!next || (count != 0 && lba != *next))
        return sense::kInvalidAddressForWrite;
    if (lba + count > disc->capacity())
        return sense::kLbaOutOfRange;
    return std::nullopt;
}

} // namespace targets
