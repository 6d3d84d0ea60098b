// The drive's own work after a command has been taken: an immediate CLOSE TRACK/SESSION
// still burning, a BLANK or a FORMAT UNIT. While it lasts, the commands that need the disc
// answer NOT READY with the sense of the work (02/04/08 long write, 02/04/07 operation in
// progress, 02/04/04 format in progress) and, for a BLANK or a format, the progress
// indication in the sense-key specific bytes, which REQUEST SENSE reports too. A DVD+RW's
// background format keeps the disc usable: REQUEST SENSE gives its progress with NO SENSE.
// All of it runs on the recorder clock.
#include <algorithm>

#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint8_t kSenseKeySpecificValid = 0x80;

std::array<uint8_t, 18> SenseWithProgress(const SenseCode& code, uint16_t progress) {
    auto bytes = scsiport::MakeSense(code.key, code.asc, code.ascq);
    bytes[15] = kSenseKeySpecificValid;
    bytes[16] = uint8_t(progress >> 8);
    bytes[17] = uint8_t(progress);
    return bytes;
}

SenseCode SenseOfOperation(Impl::Operation::Kind kind) {
    return kind == Impl::Operation::Kind::Blank ? sense::kOperationInProgress
                                                : sense::kFormatInProgress;
}

} // namespace

void Impl::settleOperation() {
    if (!operation || clock->now() < operation->end)
        return;
    // A background format that ran its course is recorded as done; should the store fail,
    // the disc reads as formatted in part, as after a power loss.
    if (operation->kind == Operation::Kind::BackgroundFormat && disc && disc->formatting() &&
        !disc->backgroundFormatEnded())
        (void)disc->endBackgroundFormat(false);
    operation.reset();
}

const Impl::Operation* Impl::foregroundOperation() const {
    if (!operation || operation->kind == Operation::Kind::BackgroundFormat ||
        clock->now() >= operation->end)
        return nullptr;
    return &*operation;
}

uint16_t Impl::progressOf(const Operation& op) const {
    const auto done = clock->now() - op.start;
    const auto whole = op.end - op.start;
    if (whole.count() <= 0)
        return 0xFFFF;
    return uint16_t(std::clamp<int64_t>(done.count() * 65536 / whole.count(), 0, 0xFFFF));
}

std::optional<std::array<uint8_t, 18>> Impl::busySense() const {
    if (longWriteInProgress())
        return scsiport::MakeSense(sense::kLongWriteInProgress.key, sense::kLongWriteInProgress.asc,
                                   sense::kLongWriteInProgress.ascq);
    if (const Operation* op = foregroundOperation())
        return SenseWithProgress(SenseOfOperation(op->kind), progressOf(*op));
    return std::nullopt;
}

std::optional<std::array<uint8_t, 18>> Impl::backgroundSense() const {
    if (!operation || operation->kind != Operation::Kind::BackgroundFormat ||
        clock->now() >= operation->end)
        return std::nullopt;
    return SenseWithProgress(sense::kNoSense, progressOf(*operation));
}

std::optional<ScsiOutcome> Impl::busyAnswer() const {
    auto busy = busySense();
    if (!busy)
        return std::nullopt;
    ScsiOutcome outcome = scsiport::CheckCondition(0, 0, 0);
    outcome.sense = *busy;
    return outcome;
}

DeviceDuration Impl::timeToWrite(int64_t blocks) const {
    constexpr double kBlockBytes = 2048;
    const double seconds = double(std::max<int64_t>(blocks, 0)) * kBlockBytes /
                           double(std::max<uint64_t>(currentWriteSpeed(), 1));
    return std::chrono::duration_cast<DeviceDuration>(std::chrono::duration<double>(seconds));
}

std::optional<ScsiOutcome> Impl::waitUntil(Lock& lock, DeviceDuration end,
                                           const scsiport::CommandAbort* abort) {
    for (DeviceDuration now = clock->now(); now < end; now = clock->now()) {
        lock.unlock();
        const bool slept = clock->sleepFor(end - now, abort);
        lock.lock();
        if (!slept)
            return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
    }
    if (!mediumPresent())
        return Check(sense::kMediumNotPresent);
    return std::nullopt;
}

} // namespace targets
