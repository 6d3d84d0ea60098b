// A growing byte string kept in fixed-size chunks: appending never moves what is already
// held, so a disc that grows by gigabytes in memory costs no copy of what was recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace targets::detail {

// One chunk's memory, mapped by itself on a huge-page boundary and offered to the kernel for
// huge pages: a recorder's disc is written once, front to back, and faulting it in a small
// page at a time cost more CPU than the recording (about 3 s per GB on a paravirtualised
// machine, against 0.1-0.3 s in huge pages). Not zeroed by us: the kernel's fresh pages are.
class ChunkMemory {
public:
    static constexpr size_t kBytes = size_t(2) << 20;

    ChunkMemory(); // throws std::bad_alloc when the mapping cannot be had
    ~ChunkMemory();
    ChunkMemory(ChunkMemory&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    ChunkMemory& operator=(ChunkMemory&& other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }

    [[nodiscard]] uint8_t* data() const { return data_; }

private:
    uint8_t* data_;
};

class ChunkedBytes {
public:
    static constexpr size_t kChunkSize = ChunkMemory::kBytes;

    uint64_t size() const { return size_; }

    void append(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t offset = size_t(size_ % kChunkSize);
            if (offset == 0 && chunks_.size() * kChunkSize <= size_)
                chunks_.emplace_back();
            const size_t n = std::min(bytes.size(), kChunkSize - offset);
            std::memcpy(chunks_[size_t(size_ / kChunkSize)].data() + offset, bytes.data(), n);
            size_ += n;
            bytes = bytes.subspan(n);
        }
    }

    // False when the range is not all held.
    bool read(uint64_t offset, std::span<uint8_t> out) const {
        if (offset > size_ || out.size() > size_ - offset)
            return false;
        while (!out.empty()) {
            const size_t within = size_t(offset % kChunkSize);
            const size_t n = std::min(out.size(), kChunkSize - within);
            std::memcpy(out.data(), chunks_[size_t(offset / kChunkSize)].data() + within, n);
            offset += n;
            out = out.subspan(n);
        }
        return true;
    }

    // Drops everything from `size` on.
    void truncate(uint64_t size) {
        if (size >= size_)
            return;
        size_ = size;
        chunks_.resize(size_t((size + kChunkSize - 1) / kChunkSize));
    }

private:
    std::vector<ChunkMemory> chunks_;
    uint64_t size_ = 0;
};

} // namespace targets::detail
