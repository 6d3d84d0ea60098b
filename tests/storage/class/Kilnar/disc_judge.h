// The judge of a recorded disc: what a recorder holds after a job, against the model of what
// the job must leave there. It looks at the disc only through a reader of single blocks, so
// the same rules judge a recorder in the test's own process and a disc store kilnard wrote.
//
// The rules:
// - A complete job recorded every block of the model, each of the model's size and bytes.
// - A failed job recorded a beginning of the model: block by block from the first, until the
//   first block it did not record; nothing of the model after that. When the job's failure
//   may have sent blocks the drive took wrongly (a block size the drive does not record), the
//   blocks from that address on may differ.
// - After the last block the job recorded, a DVD may hold zero blocks up to the end of that
//   ECC block (16 blocks): the flush and the close pad a partial one, after a complete job as
//   after a failed one, and also one an earlier session left partial (its last WRITE had no
//   flush after it) when the job recorded nothing into it. Nothing else may follow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disc_model.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {

using RecordedBlock = targets::EmulatedRecorder::RecordedBlock;
using BlockReader = std::function<std::optional<RecordedBlock>(int64_t lba)>;

inline constexpr int64_t kDvdEccBlocks = 16;
inline constexpr uint32_t kDvdBlockSize = 2048;

struct DiscRules {
    bool complete = false; // the job ended RECSTAT_COMPLETE
    bool dvd = false;      // the medium records in 16-block ECC blocks
    // A failed job may have left blocks that differ from the model from this address on.
    std::optional<int64_t> garbledFrom;
    // A failed job's recording ends exactly here (before any pad), or at the latest here.
    std::optional<int64_t> recordedEnd;
    std::optional<int64_t> endAtMost;
    // Where a later recording begins (the job's is not the disc's last session): from there
    // on the blocks are not the job's to answer for.
    std::optional<int64_t> laterFrom;
};

inline bool IsZeroPadBlock(const RecordedBlock& block) {
    return block.blockSize == kDvdBlockSize &&
           block.bytes == std::vector<uint8_t>(kDvdBlockSize, 0);
}

// Empty when the disc keeps the rules, else what breaks them first.
inline std::string JudgeDisc(const ModelView& model, const DiscRules& rules,
                             const BlockReader& read) {
    if (model.empty())
        return {};
    const auto at = [](int64_t lba) { return "block " + std::to_string(lba); };
    // The job's blocks: the model's, up to the first the job did not record or (a failed job
    // on a DVD) the first of its flush's pad.
    // A pad fills an ECC block something was recorded into: by this job, or by an earlier
    // session that left the block partial.
    const auto padMayStart = [&](int64_t lba) { return lba % kDvdEccBlocks != 0 && read(lba - 1); };
    int64_t end = model.end();
    bool stopped = false;
    for (const LbaRange& range : model.ranges) {
        for (int64_t lba = range.first; lba < range.end && !stopped; lba++) {
            // Where the failure ends the recording, a pad may follow: it is told from the model's
            // own zero blocks (a pre-gap's) by where it begins.
            if (!rules.complete && rules.recordedEnd && lba >= *rules.recordedEnd) {
                end = lba;
                stopped = true;
                break;
            }
            const std::optional<RecordedBlock> block = read(lba);
            if (!block) {
                if (rules.complete)
                    return at(lba) + " was not recorded";
                end = lba;
                stopped = true;
                break;
            }
            const bool garbled = !rules.complete && rules.garbledFrom && lba >= *rules.garbledFrom;
            if (!garbled) {
                const ModelBlock expected = model.block(lba);
                if (block->blockSize != expected.blockSize || block->bytes != expected.bytes) {
                    if (!rules.complete && rules.dvd && padMayStart(lba) &&
                        IsZeroPadBlock(*block)) {
                        end = lba;
                        stopped = true;
                        break;
                    }
                    if (block->blockSize != expected.blockSize)
                        return at(lba) + " has " + std::to_string(block->blockSize) +
                               " bytes, the model " + std::to_string(expected.blockSize);
                    return at(lba) + " differs from the model";
                }
            }
        }
        if (stopped)
            break;
    }
    if (!rules.complete && rules.recordedEnd && end != *rules.recordedEnd)
        return "the recording ends before " + at(end) + ", the job's failure before " +
               at(*rules.recordedEnd);
    if (!rules.complete && rules.endAtMost && end > *rules.endAtMost)
        return "the recording runs to " + at(end) + ", past " + at(*rules.endAtMost) +
               " where the job's failure stops it";

    // The pad fills the rest of the ECC block whole, or is not there.
    const int64_t later = rules.laterFrom.value_or(INT64_MAX);
    if (rules.dvd && padMayStart(end) && end < later && read(end)) {
        for (; end % kDvdEccBlocks != 0 && end < later; ++end) {
            const std::optional<RecordedBlock> pad = read(end);
            if (!pad)
                return at(end) + " is missing from the pad of its ECC block";
            if (!IsZeroPadBlock(*pad))
                return at(end) + " is not a zero pad block";
        }
    }
    // Then nothing: neither the rest of the model nor anything just past it.
    for (const LbaRange& range : model.ranges)
        for (int64_t lba = std::max(range.first, end); lba < std::min(range.end, later); lba++)
            if (read(lba))
                return at(lba) + " was recorded after the job's recording ended at " + at(end);
    const int64_t from = std::max(end, model.end());
    for (int64_t lba = from; lba < std::min(from + kDvdEccBlocks, later); ++lba)
        if (read(lba))
            return "the disc holds " + at(lba) + ", past what the job recorded";
    return {};
}

} // namespace kilnar_test
