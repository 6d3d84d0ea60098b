// The in-memory disc's byte store: appends of any size across its chunks read back whole, a
// read past the end is refused, and cutting back drops exactly the tail.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "chunked_bytes.h"

namespace targets_test {
namespace {

using targets::detail::ChunkedBytes;

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = uint8_t(i * 13 + seed);
    return bytes;
}

TEST(ChunkedBytesTest, AppendsAcrossChunksReadBackAndCutBack) {
    ChunkedBytes store;
    std::vector<uint8_t> all;
    // Pieces that end inside, exactly at and across chunk boundaries.
    for (size_t size : {size_t(5), ChunkedBytes::kChunkSize - 5, size_t(1),
                        3 * ChunkedBytes::kChunkSize + 7, size_t(0), size_t(2352)}) {
        const auto piece = Bytes(size, uint8_t(all.size()));
        store.append(piece);
        all.insert(all.end(), piece.begin(), piece.end());
        ASSERT_EQ(store.size(), all.size());
    }
    std::vector<uint8_t> whole(all.size());
    ASSERT_TRUE(store.read(0, whole));
    EXPECT_TRUE(whole == all);
    std::vector<uint8_t> across(100);
    ASSERT_TRUE(store.read(ChunkedBytes::kChunkSize - 50, across));
    EXPECT_TRUE(std::equal(across.begin(), across.end(),
                           all.begin() + long(ChunkedBytes::kChunkSize) - 50));
    std::vector<uint8_t> past(2);
    EXPECT_FALSE(store.read(all.size() - 1, past));

    const uint64_t cut = 2 * ChunkedBytes::kChunkSize + 3;
    store.truncate(cut);
    EXPECT_EQ(store.size(), cut);
    const auto more = Bytes(ChunkedBytes::kChunkSize, 77);
    store.append(more);
    std::vector<uint8_t> tail(more.size());
    ASSERT_TRUE(store.read(cut, tail));
    EXPECT_TRUE(tail == more);
    std::vector<uint8_t> head(static_cast<size_t>(cut));
    ASSERT_TRUE(store.read(0, head));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
}

// A chunk sits on a boundary of its own size, where the kernel can back it with one huge page,
// and keeps its bytes when moved (the store's vector moves its chunks as it grows).
TEST(ChunkedBytesTest, AChunkIsAlignedToItsSizeAndMovesWithItsBytes) {
    using targets::detail::ChunkMemory;
    ChunkMemory chunk;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk.data()) % ChunkMemory::kBytes, 0u);
    chunk.data()[0] = 1;
    chunk.data()[ChunkMemory::kBytes - 1] = 2;
    uint8_t* const bytes = chunk.data();
    ChunkMemory moved(std::move(chunk));
    EXPECT_EQ(chunk.data(), nullptr);
    ASSERT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.data()[0], 1);
    EXPECT_EQ(moved.data()[ChunkMemory::kBytes - 1], 2);
}

} // namespace
} // namespace targets_test
