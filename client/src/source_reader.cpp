/*
 * Gathers a block range of one planned track from the files and gaps it is pieced together from.
 * Each call walks the pieces in order, adds up their block counts to place them, and copies what
 * overlaps the request. Streams stay open per file index for later calls. The plan is held by
 * reference, so it must outlive the reader.
 */
#include "source_reader.h"

#include <algorithm>

namespace kilnar_cli {

SourceReader::SourceReader(const SourcePlan& plan) : plan_(plan), files_(plan.files.size()) {}

bool SourceReader::read(const PlannedTrack& track, uint32_t first, uint32_t count,
                        std::vector<uint8_t>& out, std::string& failure) {
    const size_t blockSize = track.blockSize;
    // A piece with a negative file index is skipped below, so these zeros are its content.
    out.assign(size_t(count) * blockSize, 0);
    uint32_t pieceStart = 0; // the piece's first block within the track
    for (const SourcePiece& piece : track.pieces) {
        const uint32_t pieceEnd = pieceStart + piece.blocks;
        // With pieces of 100 and 50 blocks, a request for 20 blocks from 90 takes 90 to 99 from
        // the first and 100 to 109 from the second.
        const uint32_t from = std::max(first, pieceStart);
        const uint32_t to = std::min(first + count, pieceEnd);
        if (from < to && piece.file >= 0) {
            auto& in = files_.at(size_t(piece.file));
            const auto& path = plan_.files.at(size_t(piece.file));
            if (!in)
                in = std::make_unique<std::ifstream>(path, std::ios::binary);
            // An earlier read may have left the end-of-file state on a kept stream; that is no
            // failure, and clear() resets it before the seek.
            if (!*in && !in->eof()) {
                failure = "cannot read " + path.string();
                return false;
            }
            // The piece's last block may be short in the file: silence makes up the rest.
            uint64_t bytes = uint64_t(to - from) * blockSize;
            if (to == pieceEnd)
                bytes -= piece.missingBytes;
            uint8_t* into = out.data() + size_t(from - first) * blockSize;
            in->clear();
            in->seekg(std::streamoff(piece.offset + uint64_t(from - pieceStart) * blockSize));
            in->read(reinterpret_cast<char*>(into), std::streamsize(bytes));
            if (uint64_t(in->gcount()) != bytes) {
                failure = path.string() + " ends before block " + std::to_string(to - 1) +
                          " of track " + std::to_string(track.number);
                return false;
            }
            if (piece.byteSwapped)
                for (uint64_t i = 0; i + 1 < bytes; i += 2)
                    std::swap(into[i], into[i + 1]);
        }
        pieceStart = pieceEnd;
    }
    if (first + uint64_t(count) > pieceStart) {
        failure = "track " + std::to_string(track.number) + " has no block " +
                  std::to_string(first + count - 1);
        return false;
    }
    return true;
}

} // namespace kilnar_cli
