// Recording and reading back: WRITE(10) at the next writable address through the drive
// buffer, READ(10) and READ(12) (of data blocks: audio answers 05/64/00), SYNCHRONIZE CACHE(10),
// READ BUFFER CAPACITY, SET CD SPEED, CLOSE TRACK/SESSION.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "close_rules.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {
constexpr uint32_t kUserBlock = 2048;
} // namespace

ScsiOutcome Impl::write10(const ScsiCommand& c, Lock& lock) {
    const int64_t lba = detail::GetLba(c.cdb, 2);
    const uint32_t count = detail::Get16(c.cdb, 7);
    if (const auto next = disc->nextWritable();
        sessionAtOnce() && cueSheet && cueSheet->hostLeadIn && next && lba < *next)
        return writeLeadIn(c, lba, count);
    if (const auto refused = writeRefusal(lba, count))
        return Check(*refused);
    if (count == 0)
        return scsiport::Good();
    // In session-at-once the cue sheet, not the write-parameters page, sizes the blocks.
    uint32_t blockSize = writeBlockSize();
    if (sessionAtOnce()) {
        const auto fromSheet = cueBlockSize(lba, count);
        if (const auto* refused = std::get_if<SenseCode>(&fromSheet))
            return Check(*refused);
        blockSize = std::get<uint32_t>(fromSheet);
    }
    // Whole blocks the data holds, up to the transfer length; what moved is reported.
    const uint32_t blocks = uint32_t(std::min<size_t>(count, c.data.size() / blockSize));
    const uint32_t bytes = blocks * blockSize;

    updateBuffer();
    if (buffer.streaming() && buffer.writing())
        streamLowestFill = std::min(streamLowestFill.value_or(UINT32_MAX), buffer.level());
    if (takeLossOfStreaming()) {
        buffer.stopStreaming();
        return Check(sense::kLossOfStreaming);
    }
    // A full buffer holds the command until the disc has taken enough of it.
    for (DeviceDuration wait = buffer.makeRoom(bytes); wait.count() > 0;
         wait = buffer.makeRoom(bytes)) {
        lock.unlock();
        const bool slept = clock->sleepFor(wait, c.abort);
        lock.lock();
        updateBuffer(true);
        if (!slept)
            return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
        if (!mediumPresent())
            return Check(sense::kMediumNotPresent);
    }
    if (const auto refused = writeRefusal(lba, count))
        return Check(*refused); // the disc changed while waiting
    if (simulating())
        simulateBlocks(lba, blocks); // a test write: the drive goes through the motions
    else if (blocks &&
             (!keepLeadInText() || !recordBlocks(lba, blocks, blockSize, c.data.first(bytes))))
        return Check(sense::kWriteError);
    if (!buffer.streaming()) { // a new recording begins
        streamUnderruns = 0;
        streamLowestFill.reset();
    }
    buffer.fill(bytes);
    return scsiport::Good(bytes);
}

bool Impl::recordTrackAtOnce(int64_t lba, uint32_t blocks, uint32_t blockSize,
                             std::span<const uint8_t> data) {
    constexpr size_t kCatalogueAt = 16, kIsrcAt = 32;
    constexpr uint8_t kValid = 0x80; // MCVAL, TCVAL
    const bool newTrack = !disc->openTrack();
    if (!disc->write(lba, blocks, blockSize, data))
        return false;
    if (!newTrack || !disc->geometry().isCd())
        return true;
    // A CD track takes its mode, ISRC and the disc's catalogue number from the page.
    const auto text = [this](size_t at, size_t length) {
        if (!(writeParameters[at] & kValid))
            return std::string();
        return std::string(writeParameters.begin() + long(at) + 1,
                           writeParameters.begin() + long(at + 1 + length));
    };
    const std::string isrc = text(kIsrcAt, detail::kIsrcLength);
    const std::string catalogue = text(kCatalogueAt, detail::kCatalogueLength);
    return disc->describeTrack(writeParameters[3] & 0x0F, detail::IsIsrc(isrc) ? isrc : "") &&
           (!detail::IsCatalogueNumber(catalogue) || !disc->catalogue().empty() ||
            disc->setCatalogue(catalogue));
}

ScsiOutcome Impl::read10(const ScsiCommand& c, Lock&) {
    return readBlocks(c, detail::GetLba(c.cdb, 2), detail::Get16(c.cdb, 7));
}

ScsiOutcome Impl::read12(const ScsiCommand& c, Lock&) {
    return readBlocks(c, detail::GetLba(c.cdb, 2), detail::Get32(c.cdb, 6));
}

ScsiOutcome Impl::readBlocks(const ScsiCommand& c, int64_t lba, uint32_t count) {
    const uint32_t blocks = uint32_t(std::min<size_t>(count, c.data.size() / kUserBlock));
    if (count != 0 && (lba < disc->geometry().firstWritable || lba + count > disc->readableEnd()))
        return Check(sense::kLbaOutOfRange);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t blockSize = 0;
        const auto block = disc->block(lba + i, &blockSize);
        if (!block)
            return Check(sense::kLbaOutOfRange); // in a gap between sessions
        // Audio has no user data of 2048 bytes to give: READ CD reads it.
        if (const detail::Track* track = disc->trackAt(lba + i); track && track->audio())
            return Check(sense::kIllegalModeForThisTrack);
        const auto user = detail::UserData(*block, blockSize);
        std::copy(user.begin(), user.end(), c.data.begin() + long(i) * kUserBlock);
    }
    return scsiport::Good(blocks * kUserBlock);
}

ScsiOutcome Impl::synchronizeCache(const ScsiCommand& c, Lock& lock) {
    if (!drainBuffer(lock, c.abort))
        return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
    if (!mediumPresent())
        return Check(sense::kMediumNotPresent);
    if (takeLossOfStreaming())
        return Check(sense::kLossOfStreaming);
    if (simulating()) {
        padSimulatedUnit();
        return scsiport::Good();
    }
    // What the drive reports flushed is on the disc for good, in whole recording units.
    return disc->padRecordingUnit() && disc->sync() ? scsiport::Good() : Check(sense::kWriteError);
}

// An unprotected underrun spoils the stream; the first command that relies on it (the next
// WRITE, flush or close) reports it, once.
bool Impl::takeLossOfStreaming() {
    const bool lost = lossOfStreaming;
    lossOfStreaming = false;
    return lost;
}

ScsiOutcome Impl::readBufferCapacity(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kInBlocks = 0x01;
    updateBuffer();
    const uint32_t free = buffer.size() - std::min(buffer.size(), buffer.level());
    std::vector<uint8_t> out(12);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    if (c.cdb[1] & kInBlocks) {
        out[3] = kInBlocks;
        detail::Put32(out, 8, free / kUserBlock);
    } else {
        detail::Put32(out, 4, buffer.size());
        detail::Put32(out, 8, free);
    }
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

// Speeds are in kilobytes (1000 bytes) per second; 0xFFFF asks for the fastest. The drive
// writes within what it supports (limitedSpeed). On DVD media the write speed is SET
// STREAMING's: SET CD SPEED leaves it as it is.
ScsiOutcome Impl::setCdSpeed(const ScsiCommand& c, Lock&) {
    constexpr uint16_t kFastest = 0xFFFF;
    const uint16_t requested = detail::Get16(c.cdb, 4);
    if (requested == 0)
        return Check(sense::kInvalidFieldInCdb);
    if (mediumPresent() && !disc->geometry().isCd())
        return scsiport::Good();
    updateBuffer();
    buffer.setSpeed(requested == kFastest ? maximumSpeed
                                          : limitedSpeed(uint64_t(requested) * 1000));
    return scsiport::Good();
}

namespace {} // namespace

DeviceDuration detail::CloseDuration(bool session) {
    using namespace std::chrono_literals;
    return session ? DeviceDuration(20s) : DeviceDuration(2s);
}

std::optional<ScsiOutcome> Impl::burnBeforeClose(bool immediate, Lock& lock,
                                                 DeviceDuration& burning,
                                                 const scsiport::CommandAbort* abort) {
    burning = DeviceDuration{0};
    if (immediate) {
        updateBuffer();
        buffer.stopStreaming();
        burning = buffer.timeUntilEmpty();
    } else {
        if (!drainBuffer(lock, abort))
            return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
        if (!mediumPresent())
            return Check(sense::kMediumNotPresent);
    }
    if (takeLossOfStreaming())
        return Check(sense::kLossOfStreaming);
    return std::nullopt;
}

// The drive burns what it holds, pads the last ECC block, then closes. With Immed the
// command returns at once and the drive stays busy on the recorder clock (02/04/08) until
// the burn and the close are done; the disc's state is already the closed one.
ScsiOutcome Impl::closeTrackSession(const ScsiCommand& c, Lock& lock) {
    constexpr uint8_t kImmediate = 0x01;
    using detail::CloseAction;
    constexpr uint8_t kNextSessionAllowed = 0xC0; // write parameters, multi-session 11b
    const bool immediate = (c.cdb[1] & kImmediate) != 0;
    const CloseAction action = detail::CloseActionFor(
        disc->kind(), c.cdb[2] & 0x07, (writeParameters[3] & 0xC0) == kNextSessionAllowed);
    if (action == CloseAction::Refused)
        return Check(sense::kInvalidFieldInCdb);
    if (action == CloseAction::StopBackgroundFormat)
        return stopBackgroundFormat();
    // A restricted-overwrite DVD-RW has no track to close; closing its session changes nothing.
    if (disc->overwriting())
        return action == CloseAction::CloseTrack ? Check(sense::kCommandSequenceError)
                                                 : scsiport::Good();
    if (simulating())
        return closeSimulated(action, detail::Get16(c.cdb, 4), immediate, lock, c.abort);
    const detail::Track* open = disc->openTrack();
    if (action == CloseAction::CloseTrack) {
        if (!open)
            return Check(sense::kCommandSequenceError);
        if (detail::Get16(c.cdb, 4) != open->number)
            return Check(sense::kInvalidFieldInCdb);
    }
    const bool sessionHasTracks =
        !disc->tracks().empty() && disc->tracks().back().session > disc->closedSessions();
    // Finalizing an appendable disc whose sessions are all closed is allowed; a blank one has
    // nothing to finalize.
    const bool closable =
        action == CloseAction::Finalize ? !disc->tracks().empty() : sessionHasTracks;
    if (action != CloseAction::CloseTrack && (!closable || !disc->nextWritable()))
        return Check(sense::kCommandSequenceError);

    DeviceDuration burning{0};
    if (auto failed = burnBeforeClose(immediate, lock, burning, c.abort))
        return *failed;
    if (!disc->padRecordingUnit())
        return Check(sense::kWriteError);
    const bool ok = action == CloseAction::CloseTrack
                        ? disc->closeTrack()
                        : disc->closeSession(action == CloseAction::CloseSessionAppendable);
    if (!ok || !disc->sync())
        return Check(sense::kWriteError);
    if (action != CloseAction::CloseTrack)
        cueSheet.reset(); // the next session needs a sheet of its own
    if (immediate)
        longWriteEnd =
            clock->now() + burning + detail::CloseDuration(action != CloseAction::CloseTrack);
    return scsiport::Good();
}

// A DVD+RW's background format stops where it is; the disc stays formatted that far (all of
// it is writable here). A disc never formatted has nothing to stop.
ScsiOutcome Impl::stopBackgroundFormat() {
    if (!disc->formatting())
        return Check(sense::kCommandSequenceError);
    if (!operation || operation->kind != Operation::Kind::BackgroundFormat)
        return scsiport::Good();
    operation.reset();
    return disc->endBackgroundFormat(true) && disc->sync() ? scsiport::Good()
                                                           : Check(sense::kWriteError);
}

} // namespace targets
