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
    return disc && disc->geometry().isCd && (writeParameters[2] & 0x0F) == kWriteTypeSessionAtOnce;
}

ScsiOutcome Impl::sendCueSheet(const ScsiCommand& c, Lock&) {
    if (!disc->geometry().isCd)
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
        return disc->write(lba, blocks, blockSize, data);
    const int64_t end = lba + blocks;
    while (lba < end) {
        const detail::CueRun* run = cueSheet->runAt(lba);
        if (!run)
            return false; // cueBlockSize() has kept the WRITE inside the sheet
        if (run->startsTrack && lba == run->start && disc->openTrack() && !disc->closeTrack())
            return false;
        // After a track's own pre-gap, the disc keeps where its index 1 begins.
        if (!run->startsTrack && run->index == 1 && lba == run->start && !disc->markIndex1(lba))
            return false;
        // Up to the next track's first block, or the end of this track's pre-gap.
        int64_t pieceEnd = end;
        for (const detail::CueRun& later :
             std::span(cueSheet->runs).subspan(size_t(run - cueSheet->runs.data()) + 1))
            if (later.startsTrack || later.index == 1) {
                pieceEnd = std::min(end, later.start);
                break;
            }
        const uint32_t count = uint32_t(pieceEnd - lba);
        if (!disc->write(lba, count, blockSize, data.first(size_t(count) * blockSize)))
            return false;
        data = data.subspan(size_t(count) * blockSize);
        lba = pieceEnd;
    }
    return true;
}

} // namespace targets
