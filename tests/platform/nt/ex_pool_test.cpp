// The pool: accounting by tag, alignment, and the fault plan.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "nt/ex.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

// Allocates blocks under test tags, compares the system's own count of blocks and bytes with what
// was asked for, and frees the blocks again. The state lives behind sys(): outstandingBlocks and
// poolUsage read it, addFault and clearFaults decide when an allocation returns null, and
// checkClean turns what is still allocated into readable messages. Some counts cover the whole
// system, so a block left over from an earlier step in a test would spoil the later numbers.
class ExPoolTest : public SystemFixture {};

constexpr ULONG kTagA = PoolTag("TstA");
constexpr ULONG kTagB = PoolTag("TstB");

TEST_F(ExPoolTest, BlocksAreAccountedByTag) {
    PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    PVOID a2 = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
    PVOID b1 = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_EQ(sys().outstandingBlocks(), 3u);
    EXPECT_EQ(sys().outstandingBlocks(kTagA), 2u);
    auto usage = sys().poolUsage();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tag, kTagA);
    EXPECT_EQ(usage[0].blocks, 2u);
    // The paged and the nonpaged block of the tag are added together, at the sizes asked for: 100
    // + 28 = 128.
    EXPECT_EQ(usage[0].bytes, 128u);
    EXPECT_EQ(usage[1].bytes, 7u);

    ExFreePoolWithTag(a1, kTagA);
    // This free names no tag, so the pool has to find from the block itself which tag to count
    // down.
    ExFreePool(a2);
    EXPECT_EQ(sys().outstandingBlocks(kTagA), 0u);
    // A tag whose last block is freed leaves the list rather than staying with zero blocks.
    ASSERT_EQ(sys().poolUsage().size(), 1u);
    ExFreePool(b1);
    EXPECT_EQ(sys().outstandingBlocks(), 0u);
}

// Threads that allocate and free at once, each block freed by the thread after its
// allocator's: every tag's count stays exact however the blocks spread over the pool's locks.
TEST_F(ExPoolTest, BlocksOfManyThreadsAtOnceAreAccountedByTag) {
    constexpr int kThreads = 8;
    constexpr int kBlocks = 2000;
    // Sized before any thread starts; each thread then appends to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<PVOID>> kept(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // The top byte is the tag's last character, so adding t << 24 counts it up: thread
                // 3 gets "Tt03".
                const ULONG tag = PoolTag("Tt00") + ULONG(t << 24);
                for (int i = 0; i < kBlocks; i++) {
                    PVOID block = ExAllocatePoolWithTag(NonPagedPool, SIZE_T(1 + i % 300), tag);
                    ASSERT_NE(block, nullptr);
                    // Even rounds free at once and odd ones keep the block, which leaves 1000
                    // blocks for each tag.
                    if (i % 2 == 0)
                        ExFreePoolWithTag(block, tag);
                    else
                        kept[size_t(t)].push_back(block);
                }
            });
        for (auto& thread : threads)
            thread.join();
    }
    // Repeats the size formula for the odd rounds alone; it is the same sum for each thread.
    size_t bytesEach = 0;
    for (int i = 1; i < kBlocks; i += 2)
        bytesEach += size_t(1 + i % 300);
    const auto usage = sys().poolUsage();
    ASSERT_EQ(usage.size(), size_t(kThreads));
    for (const auto& tag : usage) {
        EXPECT_EQ(tag.blocks, size_t(kBlocks / 2)) << nt::TagName(tag.tag);
        EXPECT_EQ(tag.bytes, bytesEach) << nt::TagName(tag.tag);
    }
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // Thread 0 frees the list of thread 1, and thread 7 wraps round to that of thread
                // 0. Each list has one reader, and its writer was joined before.
                for (PVOID block : kept[size_t((t + 1) % kThreads)])
                    ExFreePool(block);
            });
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(sys().outstandingBlocks(), 0u);
    EXPECT_TRUE(sys().poolUsage().empty());
}

TEST_F(ExPoolTest, CacheAlignedTypesAreAlignedToTheCacheLine) {
    for (POOL_TYPE type : {NonPagedPoolCacheAligned, PagedPoolCacheAligned}) {
        std::vector<PVOID> blocks;
        // Sizes on both sides of a 64-byte line, since a block that follows an odd-sized one must
        // still start on a line.
        for (SIZE_T size : {1u, 63u, 65u, 4096u}) {
            PVOID p = ExAllocatePoolWithTag(type, size, kTagA);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << "type " << type;
            blocks.push_back(p);
        }
        for (PVOID p : blocks)
            ExFreePool(p);
    }
}

TEST_F(ExPoolTest, ZeroByteBlocksAreDistinctAndAccounted) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    ASSERT_TRUE(a && b);
    // Two empty blocks need different addresses, or freeing one could not be told from freeing the
    // other.
    EXPECT_NE(a, b);
    EXPECT_EQ(sys().outstandingBlocks(kTagA), 2u);
    ExFreePool(a);
    ExFreePool(b);
}

// "Memory runs out after 25 of 60 buffers": a rule for one tag leaves other tags alone.
TEST_F(ExPoolTest, FaultPlanFailsATagAfterSoManySuccesses) {
    // 25 successes, then 3 failures, then success again: rounds 25, 26 and 27 fail, which leaves
    // 60 - 3 = 57 blocks.
    sys().addFault(nt::FaultRule{kTagA, 25, 3});
    std::vector<PVOID> got;
    int failures = 0;
    for (int i = 0; i < 60; ++i) {
        // Freed in the same round, so this tag adds nothing to the counts; it shows that the rule
        // leaves it alone even while kTagA fails.
        PVOID other = ExAllocatePoolWithTag(NonPagedPool, 16, kTagB);
        ASSERT_NE(other, nullptr);
        ExFreePool(other);
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
        if (!p) {
            EXPECT_GE(i, 25);
            EXPECT_LT(i, 28);
            ++failures;
        } else {
            got.push_back(p);
        }
    }
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(sys().outstandingBlocks(kTagA), 57u);
    for (PVOID p : got)
        ExFreePool(p);
}

TEST_F(ExPoolTest, FaultPlanForGoodAndCleared) {
    // With no successes first and the largest count of failures, the rule lasts until clearFaults.
    sys().addFault(nt::FaultRule{kTagA, 0, UINT32_MAX});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTagA), nullptr);
    sys().clearFaults();
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST_F(ExPoolTest, CheckCleanNamesTheLeakedTag) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 40, PoolTag("Leak"));
    auto problems = sys().checkClean();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("'Leak'"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("40 bytes"), std::string::npos) << problems[0];
    ExFreePool(p);
    EXPECT_TRUE(sys().checkClean().empty());
}

TEST(TagNameTest, ShowsTheTagAsItReads) {
    EXPECT_EQ(nt::TagName(PoolTag("KlnX")), "KlnX");
    // The lowest byte is shown first, and the zero byte, which has no printable form, becomes a
    // dot.
    EXPECT_EQ(nt::TagName(0x00414243), "CBA.");
}

} // namespace
