// A growing byte string kept in fixed-size chunks: appending never moves what is already
// held, so a disc that grows by gigabytes in memory costs no copy of what was recorded.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace targets::detail {

class ChunkedBytes {
public:
    static constexpr size_t kChunkSize = size_t(1) << 20;

    uint64_t size() const { return size_; }

    void append(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t offset = size_t(size_ % kChunkSize);
            // Not zeroed: no byte of a chunk is read before it is written.
            if (offset == 0 && chunks_.size() * kChunkSize <= size_)
                chunks_.push_back(std::make_unique_for_overwrite<Chunk>());
            const size_t n = std::min(bytes.size(), kChunkSize - offset);
            std::memcpy(chunks_[size_t(size_ / kChunkSize)]->data() + offset, bytes.data(), n);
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
            std::memcpy(out.data(), chunks_[size_t(offset / kChunkSize)]->data() + within, n);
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
    using Chunk = std::array<uint8_t, kChunkSize>;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    uint64_t size_ = 0;
};

} // namespace targets::detail
