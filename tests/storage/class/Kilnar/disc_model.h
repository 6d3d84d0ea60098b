// What a job must leave on the disc, computed from its job record and its source file alone:
// block by block, the pre-gap (zeros, with the TDI header when asked) and each track's bytes of
// the source. (A source that ends inside a track fails its job; the blocks before that point
// are still the model's.) Written from the description of the job record, not from the
// driver's code, so that the two can disagree.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "generated_job.h"

namespace kilnar_test {

struct ModelBlock {
    uint32_t blockSize = 0;
    std::vector<uint8_t> bytes;
};

struct DiscModel {
    std::map<int64_t, ModelBlock> blocks; // by disc address
    // The sum of every byte the job's data packets carry, as a checksum-only job reports it.
    uint32_t checksum = 0;
    // The progress count at the end: the request's start value plus every data block but
    // those of the job's last packet.
    uint32_t blocksWrittenAtEnd = 0;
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

inline DiscModel ModelDisc(const GeneratedJob& job) {
    const JobFields& f = job.fields;
    DiscModel model;
    uint64_t dataBlocks = 0;
    const auto add = [&](int64_t lba, ModelBlock block) {
        for (uint8_t b : block.bytes)
            model.checksum += b;
        ++dataBlocks;
        model.blocks[lba] = std::move(block);
    };

    for (uint32_t i = 0; i < f.pregapBlocks; i++) {
        ModelBlock block{f.pregapBlockSize, std::vector<uint8_t>(f.pregapBlockSize, 0)};
        if (f.bPregapHeaders)
            model_detail::StampPregapHeader(block.bytes, f.pregapBlocks, f.pregapTrackNumber);
        add(int32_t(f.pregapStartBlock + i), std::move(block));
    }

    // Only the one-track request reads at an offset of its own into the file.
    const uint64_t base = job.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX ? f.fileOffsetBase : 0;
    for (uint32_t t = 0; t < f.numTracks; t++) {
        const TrackRecord& track = f.tracks[t];
        for (uint32_t i = 0; i < track.nBlocks; i++) {
            ModelBlock block{track.blockSize, std::vector<uint8_t>(track.blockSize, 0)};
            const uint64_t from =
                base + uint64_t(track.hdStartBlock) * 512 + uint64_t(i) * track.blockSize;
            for (uint32_t b = 0; b < track.blockSize && from + b < job.source.size(); b++)
                block.bytes[b] = job.source[from + b];
            add(int32_t(track.startBlock + i), std::move(block));
        }
    }

    // A track's packets hold 64 blocks but the last.
    const uint32_t lastBlocks = f.tracks[f.numTracks - 1].nBlocks;
    const uint32_t lastPacket = lastBlocks % 64 == 0 ? 64 : lastBlocks % 64;
    model.blocksWrittenAtEnd = uint32_t(f.blocksWritten + dataBlocks - lastPacket);
    return model;
}

} // namespace kilnar_test
