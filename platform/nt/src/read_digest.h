// A running SHA-256 of the bytes read from one file object, in the order they were read. A read
// that does not start where the previous one ended breaks the order; the digest then says so
// rather than describing bytes in an order nobody read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nt {

class ReadDigest {
public:
    ReadDigest();
    ~ReadDigest();
    ReadDigest(const ReadDigest&) = delete;
    ReadDigest& operator=(const ReadDigest&) = delete;

    // Bytes read at `offset`.
    void add(uint64_t offset, const void* bytes, size_t length);

    struct Summary {
        uint64_t bytes = 0;   // read in order from the first read's offset
        uint64_t start = 0;   // the first read's offset
        bool inOrder = false; // every read began where the previous one ended
        std::array<uint8_t, 32> sha256{};
    };
    // The digest so far; later reads are not counted.
    [[nodiscard]] Summary finish();

private:
    struct Context;
    std::mutex mutex_; // guards everything below
    std::unique_ptr<Context> context_;
    Summary summary_;
    bool started_ = false;
    bool finished_ = false;
};

} // namespace nt
