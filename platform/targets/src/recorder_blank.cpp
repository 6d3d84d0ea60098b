// BLANK on CD-RW and DVD-RW: the whole disc (000b) or its lead-in and management areas only
// (001b), either way leaving a blank disc recorded in sequence (a restricted-overwrite DVD-RW
// goes back to sequential recording); on CD-RW also the last track of the session not yet
// closed (010b). The disc's new state is taken at once; the drive then works for the blank's
// time on the recorder clock (02/04/07 with its progress), and the command returns at once
// with its immediate bit, else when the drive is done.
#include <chrono>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint8_t kBlankDisc = 0b000;
constexpr uint8_t kMinimalBlank = 0b001;
constexpr uint8_t kBlankTrack = 0b010;
constexpr uint8_t kImmediate = 0x10;

// A minimal blank rewrites the lead-in, the program memory area and the first pre-gap; a
// drive takes about half a minute for it whatever the disc holds.
constexpr DeviceDuration kMinimalBlankTime = std::chrono::seconds(30);

} // namespace

ScsiOutcome Impl::blankCommand(const ScsiCommand& c, Lock& lock) {
    const uint8_t type = c.cdb[1] & 0x07;
    const bool immediate = (c.cdb[1] & kImmediate) != 0;
    const auto& medium = disc->geometry();
    if (!medium.blankable)
        return Check(sense::kCannotFormatIncompatibleMedium);
    DeviceDuration takes{0};
    switch (type) {
    case kBlankDisc:
    case kMinimalBlank:
        forgetPendingWrites();
        if (!disc->reset())
            return Check(sense::kWriteError);
        takes = type == kBlankDisc ? timeToWrite(medium.endLba) : kMinimalBlankTime;
        break;
    case kBlankTrack: {
        // The named track must be the disc's last, in the session still open.
        const uint32_t number = detail::Get32(c.cdb, 2);
        const auto& tracks = disc->tracks();
        const bool last = !tracks.empty() && tracks.back().number == number &&
                          tracks.back().session > disc->closedSessions() && !disc->finalized();
        if (!medium.isCd() || !last)
            return Check(sense::kInvalidFieldInCdb);
        const int64_t blocks = tracks.back().end - tracks.back().start;
        forgetPendingWrites();
        if (!disc->blankTrack() || !disc->sync())
            return Check(sense::kWriteError);
        takes = timeToWrite(blocks);
        break;
    }
    default: // unreserve, track tail, unclose, erase session: not offered
        return Check(sense::kInvalidFieldInCdb);
    }
    const DeviceDuration now = clock->now();
    operation = Operation{Operation::Kind::Blank, now, now + takes};
    if (!immediate)
        if (auto ended = waitUntil(lock, operation->end, c.abort))
            return *ended;
    return scsiport::Good();
}

} // namespace targets
