// A generated job's source file: its bytes kept whole, or (an image too large to keep, such as
// one larger than the medium) computed from their offset, so that the file, the model and the
// judge agree without holding it in memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kilnar_test {

class SourceImage {
public:
    SourceImage() = default;
    explicit SourceImage(std::vector<uint8_t> bytes) : kept_(std::move(bytes)) {}
    static SourceImage Computed(uint64_t bytes, uint64_t pattern) {
        SourceImage image;
        image.computedBytes_ = bytes;
        image.pattern_ = pattern;
        return image;
    }

    [[nodiscard]] uint64_t size() const {
        return computedBytes_ != 0 ? computedBytes_ : kept_.size();
    }
    [[nodiscard]] bool computed() const { return computedBytes_ != 0; }
    // The kept bytes, to change in place (empty for a computed image).
    std::vector<uint8_t>& kept() { return kept_; }
    [[nodiscard]] const std::vector<uint8_t>& kept() const { return kept_; }

    // Copies [offset, offset + n) into `out`; bytes past the end read as zero.
    void read(uint64_t offset, uint8_t* out, size_t n) const {
        const size_t inside = size_t(offset < size() ? std::min<uint64_t>(n, size() - offset) : 0);
        if (!computed())
            std::copy_n(kept_.begin() + long(offset), inside, out);
        for (size_t i = 0; computed() && i < inside;) {
            const uint64_t at = offset + i;
            const uint64_t word = Mix(pattern_ + (at / 8) * 0x9E3779B97F4A7C15ULL);
            const size_t from = size_t(at % 8);
            const size_t take = std::min<size_t>(8 - from, inside - i);
            // The word's bytes, lowest first: its own layout on a little-endian machine.
            static_assert(std::endian::native == std::endian::little);
            std::memcpy(out + i, reinterpret_cast<const uint8_t*>(&word) + from, take);
            i += take;
        }
        std::fill(out + inside, out + n, uint8_t(0));
    }

    [[nodiscard]] bool writeTo(const std::filesystem::path& path) const {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!computed()) {
            file.write(reinterpret_cast<const char*>(kept_.data()), std::streamsize(kept_.size()));
            return bool(file);
        }
        std::vector<uint8_t> chunk(1 << 20);
        for (uint64_t at = 0; at < computedBytes_ && file; at += chunk.size()) {
            const size_t n = size_t(std::min<uint64_t>(chunk.size(), computedBytes_ - at));
            read(at, chunk.data(), n);
            file.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        }
        return bool(file);
    }

private:
    // splitmix64: every 8-byte word of a computed image differs from its neighbours.
    static uint64_t Mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::vector<uint8_t> kept_;
    uint64_t computedBytes_ = 0;
    uint64_t pattern_ = 0;
};

} // namespace kilnar_test
