// Session-at-once on CD: SEND CUE SHEET, and the block size and track boundaries the sheet
// gives the WRITEs that follow. DVD media take no cue sheet; a DVD drive does not know the
// command.
#include <algorithm>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {
constexpr uint8_t kWriteTypeSessionAtOnce = 2;
} // namespace

bool Impl::sessionAtOnce() const {
    return disc && disc->geometry().isCd() &&
           (writeParameters[2] & 0x0F) == kWriteTypeSessionAtOnce;
}

ScsiOutcome Impl::sendCueSheet(const ScsiCommand& c, Lock&) {
    if (!disc->geometry().isCd())
        return Check(sense::kInvalidOpcode);
    if (!sessionAtOnce())
        return Check(sense::kCommandSequenceError);
    const size_t length = size_t(c.cdb[6]) << 16 | size_t(detail::Get16(c.cdb, 7));
    if (c.data.size() < length)
        return Check(sense::kParameterListLengthError);
    // A sheet describes a whole session: it goes before the session's first write.
    const auto next = disc->nextWritable();
    if (!next || disc->openTrack())
        return Check(sense::kCommandSequenceError);
    auto sheet = detail::ParseCueSheet(c.data.first(length));
    const uint32_t nextTrack = disc->tracks().empty() ? 1 : disc->tracks().back().number + 1;
    if (!sheet || sheet->runs.front().start != *next || sheet->runs.front().track != nextTrack ||
        sheet->leadOut > disc->geometry().endLba)
        return Check(sense::kInvalidFieldInParameterList);
    cueSheet = std::move(*sheet);
    leadInNext = detail::kCdLeadInStart;
    leadInPacks.clear();
    leadInComplete = false;
    return scsiport::Good(uint32_t(length));
}

std::variant<uint32_t, SenseCode> Impl::cueBlockSize(int64_t lba, uint32_t count) const {
    if (!cueSheet)
        return sense::kCommandSequenceError;
    const detail::CueRun* first = cueSheet->runAt(lba);
    if (!first || lba + count > cueSheet->leadOut)
        return sense::kLbaOutOfRange;
    for (const detail::CueRun* run = first; run->end < lba + count;) {
        ++run;
        if (run->blockSize != first->blockSize)
            return sense::kInvalidAddressForWrite;
    }
    return first->blockSize;
}

bool Impl::recordBlocks(int64_t lba, uint32_t blocks, uint32_t blockSize,
                        std::span<const uint8_t> data) {
    if (!sessionAtOnce() || !cueSheet)
        return recordTrackAtOnce(lba, blocks, blockSize, data);
    const int64_t end = lba + blocks;
    while (lba < end) {
        const detail::CueRun* run = cueSheet->runAt(lba);
        if (!run)
            return false; // cueBlockSize() has kept the WRITE inside the sheet
        const bool runStarts = lba == run->start;
        if (runStarts && run->startsTrack && disc->openTrack() && !disc->closeTrack())
            return false;
        // After a track's own pre-gap, the disc keeps where its index 1 and later ones begin.
        if (runStarts && !run->startsTrack &&
            !(run->index == 1 ? disc->markIndex1(lba) : disc->markIndex(run->index, lba)))
            return false;
        // Up to the next index (of this track or the next one).
        const int64_t pieceEnd = std::min(end, run->end);
        const uint32_t count = uint32_t(pieceEnd - lba);
        const bool newTrack = !disc->openTrack();
        if (!disc->write(lba, count, blockSize, data.first(size_t(count) * blockSize)))
            return false;
        if (newTrack) {
            const auto isrc = cueSheet->isrc.find(run->track);
            if (!disc->describeTrack(run->control,
                                     isrc == cueSheet->isrc.end() ? "" : isrc->second) ||
                (!cueSheet->catalogue.empty() && disc->catalogue().empty() &&
                 !disc->setCatalogue(cueSheet->catalogue)))
                return false;
        }
        data = data.subspan(size_t(count) * blockSize);
        lba = pieceEnd;
    }
    return true;
}

} // namespace targets
