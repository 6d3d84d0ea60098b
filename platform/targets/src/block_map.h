// Where each recorded block's bytes lie in a disc's journal: runs of consecutive blocks in
// address order, never overlapping. A write over recorded blocks (an overwritable medium)
// takes their place and cuts the runs it covers in part; a write that continues the run
// before it in address and in the journal lengthens that run, so a sequential recording stays
// one run per block size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace targets::detail {

struct Extent {
    int64_t lba;
    uint32_t count;
    uint32_t blockSize;
    uint64_t dataOffset; // in the journal
    int64_t end() const { return lba + int64_t(count); }
};

class BlockMap {
public:
    // Where block `lba`'s bytes are: its size and its offset in the journal.
    struct Location {
        uint32_t blockSize;
        uint64_t offset;
    };

    void record(const Extent& extent);
    [[nodiscard]] std::optional<Location> find(int64_t lba) const;
    // Forgets every block at or after `lba`.
    void eraseFrom(int64_t lba);
    void clear() { runs_.clear(); }
    bool empty() const { return runs_.empty(); }
    // One past the last recorded block; nullopt when nothing is recorded.
    [[nodiscard]] std::optional<int64_t> end() const;
    [[nodiscard]] std::vector<Extent> extents() const;

private:
    std::map<int64_t, Extent> runs_; // by first block
};

} // namespace targets::detail
