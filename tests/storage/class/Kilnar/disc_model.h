// What a job must leave on the disc, computed from its job record and its source file alone:
// block by block, the pre-gap (zeros, with the TDI header when asked) and each track's bytes of
// the source. (A source that ends inside a track fails its job; the blocks before that point
// are still the model's.) A source written over while the job reads it gives the blocks of the
// packets read after that the new bytes. Written from the description of the job record, not
// from the driver's code, so that the two can disagree.
//
// Blocks are computed when asked for, so that an image larger than the medium needs no copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "generated_job.h"

namespace kilnar_test {

struct ModelBlock {
    uint32_t blockSize = 0;
    std::vector<uint8_t> bytes;
};

// Blocks [first, end) of the disc.
struct LbaRange {
    int64_t first;
    int64_t end;
};

// The blocks a judge compares with: the addresses in order, and each one's block.
struct ModelView {
    std::vector<LbaRange> ranges;
    std::function<ModelBlock(int64_t lba)> block;

    [[nodiscard]] bool empty() const { return ranges.empty(); }
    [[nodiscard]] int64_t first() const { return ranges.front().first; }
    [[nodiscard]] int64_t end() const { return ranges.back().end; }
};

namespace model_detail {

inline uint8_t Bcd(uint32_t v) {
    return uint8_t((v / 10) << 4 | (v % 10));
}

// The pre-gap block header: "TDI", the pre-gap length (its low byte; 145 counts as 150),
// 0x01, the track number three times, the high nibble of the next byte set to 8 (except in
// raw 2352-byte blocks), three 0xFF bytes; after the sync and header bytes of the formats that
// have them.
inline void StampPregapHeader(std::vector<uint8_t>& block, uint32_t pregapBlocks,
                              uint8_t trackNumber) {
    const size_t size = block.size();
    const size_t h = size == 2056 || size == 2336 ? 8 : size == 2352 ? 24 : 0;
    uint32_t length = pregapBlocks % 256;
    if (length == 145)
        length = 150;
    const uint8_t track = Bcd(trackNumber % 100);
    const uint8_t header[] = {'T',   'D',   'I',  Bcd(length / 100), Bcd(length % 100), 0x01,
                              track, track, track};
    std::copy(std::begin(header), std::end(header), block.begin() + long(h));
    if (size != 2352)
        block[h + 9] = uint8_t(0x80 | (block[h + 9] & 0x0F));
    block[h + 10] = block[h + 11] = block[h + 12] = 0xFF;
}

} // namespace model_detail

class DiscModel {
public:
    explicit DiscModel(const GeneratedJob& job) : job_(job) {
        const JobFields& f = job.fields;
        if (f.pregapBlocks != 0)
            ranges_.push_back({int32_t(f.pregapStartBlock),
                               int64_t(int32_t(f.pregapStartBlock)) + f.pregapBlocks});
        uint32_t packet = 0;
        for (uint32_t t = 0; t < f.numTracks; t++) {
            const TrackRecord& track = f.tracks[t];
            ranges_.push_back(
                {int32_t(track.startBlock), int64_t(int32_t(track.startBlock)) + track.nBlocks});
            firstPacket_.push_back(packet);
            packet += (track.nBlocks + kPacketBlocks - 1) / kPacketBlocks;
        }
    }

    [[nodiscard]] ModelView view() const {
        return {ranges_, [this](int64_t lba) { return block(lba); }};
    }

    // The block the job must record at `lba` (an address of the model).
    [[nodiscard]] ModelBlock block(int64_t lba) const {
        const JobFields& f = job_.fields;
        const int64_t pregap = int32_t(f.pregapStartBlock);
        if (f.pregapBlocks != 0 && lba >= pregap && lba < pregap + f.pregapBlocks) {
            ModelBlock b{f.pregapBlockSize, std::vector<uint8_t>(f.pregapBlockSize, 0)};
            if (f.bPregapHeaders)
                model_detail::StampPregapHeader(b.bytes, f.pregapBlocks, f.pregapTrackNumber);
            return b;
        }
        // Only the one-track request reads at an offset of its own into the file.
        const uint64_t base =
            job_.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX ? f.fileOffsetBase : 0;
        for (uint32_t t = 0; t < f.numTracks; t++) {
            const TrackRecord& track = f.tracks[t];
            const int64_t start = int32_t(track.startBlock);
            if (lba < start || lba >= start + track.nBlocks)
                continue;
            const uint64_t i = uint64_t(lba - start);
            const uint32_t packet = firstPacket_[t] + uint32_t(i / kPacketBlocks);
            const SourceImage& from =
                job_.sourceEvent == SourceEvent::Overwritten && packet >= job_.sourceEventRead
                    ? job_.changedSource
                    : job_.source;
            ModelBlock b{track.blockSize, std::vector<uint8_t>(track.blockSize)};
            from.read(base + uint64_t(track.hdStartBlock) * 512 + i * track.blockSize,
                      b.bytes.data(), b.bytes.size());
            return b;
        }
        return {};
    }

    // The sum of every byte the job's data packets carry, as a checksum-only job reports it.
    [[nodiscard]] uint32_t checksum() const {
        uint32_t sum = 0;
        for (const LbaRange& r : ranges_)
            for (int64_t lba = r.first; lba < r.end; lba++)
                for (uint8_t byte : block(lba).bytes)
                    sum += byte;
        return sum;
    }

    // The progress count at the end: the request's start value plus every data block but
    // those of the job's last packet.
    [[nodiscard]] uint32_t blocksWrittenAtEnd() const {
        uint64_t blocks = 0;
        for (const LbaRange& r : ranges_)
            blocks += uint64_t(r.end - r.first);
        const uint32_t lastBlocks = job_.fields.tracks[job_.fields.numTracks - 1].nBlocks;
        const uint32_t lastPacket =
            lastBlocks % kPacketBlocks == 0 ? kPacketBlocks : lastBlocks % kPacketBlocks;
        return uint32_t(job_.fields.blocksWritten + blocks - lastPacket);
    }

private:
    const GeneratedJob& job_;
    std::vector<LbaRange> ranges_;
    std::vector<uint32_t> firstPacket_; // by track: the index of its first data packet
};

} // namespace kilnar_test
