/*
 * Keeps track of where each recorded block's bytes lie, as runs of equal-sized blocks keyed by
 * their first address. Runs never overlap: recording cuts away whatever older runs cover the same
 * addresses, so the latest write wins. Lookups and truncation rely on this and examine just one
 * run before the searched address.
 */
#include "block_map.h"

#include <algorithm>
#include <iterator>

namespace targets::detail {

namespace {

// The part of `run` from `from` to `to` (both inside it).
Extent Part(const Extent& run, int64_t from, int64_t to) {
    return {from, uint32_t(to - from), run.blockSize,
            run.dataOffset + uint64_t(from - run.lba) * run.blockSize};
}

} // namespace

void BlockMap::record(const Extent& extent) {
    if (extent.count == 0)
        return;
    const int64_t from = extent.lba;
    const int64_t to = extent.end();
    // The runs that overlap [from, to): the one before `from` may reach into it.
    auto it = runs_.lower_bound(from);
    if (it != runs_.begin() && std::prev(it)->second.end() > from)
        --it;
    while (it != runs_.end() && it->second.lba < to) {
        // Copied because the erase destroys the node. Recording 40 to 49 over a 2048-byte run of 0
        // to 99 at offset 0 leaves 0 to 39, and 50 to 99 at offset 102400.
        const Extent run = it->second;
        it = runs_.erase(it);
        if (run.lba < from)
            runs_.emplace(run.lba, Part(run, run.lba, from));
        if (run.end() > to)
            it = runs_.emplace(to, Part(run, to, run.end())).first;
    }
    // A run that ends where this one starts, in the journal too, grows instead.
    auto after = runs_.lower_bound(from);
    if (after != runs_.begin()) {
        Extent& before = std::prev(after)->second;
        // Block sizes must match too, since offsets inside a run are computed from a single size.
        if (before.end() == from && before.blockSize == extent.blockSize &&
            before.dataOffset + uint64_t(before.count) * before.blockSize == extent.dataOffset) {
            before.count += extent.count;
            return;
        }
    }
    runs_.emplace(from, extent);
}

std::optional<BlockMap::Location> BlockMap::find(int64_t lba) const {
    // The run before the first one starting past `lba` is the only one that can hold it.
    auto it = runs_.upper_bound(lba);
    if (it == runs_.begin())
        return std::nullopt;
    const Extent& run = std::prev(it)->second;
    if (lba >= run.end())
        return std::nullopt;
    return Location{run.blockSize, run.dataOffset + uint64_t(lba - run.lba) * run.blockSize};
}

void BlockMap::eraseFrom(int64_t lba) {
    auto it = runs_.lower_bound(lba);
    if (it != runs_.begin()) {
        Extent& before = std::prev(it)->second;
        // This run starts below `lba`, so the shortened count stays at least 1.
        if (before.end() > lba)
            before.count = uint32_t(lba - before.lba);
    }
    runs_.erase(it, runs_.end());
}

std::optional<int64_t> BlockMap::end() const {
    if (runs_.empty())
        return std::nullopt;
    return runs_.rbegin()->second.end();
}

std::vector<Extent> BlockMap::extents() const {
    std::vector<Extent> out;
    out.reserve(runs_.size());
    std::transform(runs_.begin(), runs_.end(), std::back_inserter(out),
                   [](const auto& entry) { return entry.second; });
    return out;
}

} // namespace targets::detail
