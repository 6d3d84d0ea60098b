// The circular packet queue: empty, full and wrap-around.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Exercises the driver's circular packet queue through function pointers looked up by symbol name
// in the loaded driver, working on a queue the fixture owns. SetUp has to load the driver before
// the lookups, and it leaves a ring of 16 slots for each test. Packets carry their insert number
// in startBlock, so a test can tell which packet sits at the head or in a given slot. The checks
// cover both what the calls return and the queue's own head, tail and bNotEmpty fields.
class CirQueTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        initialize_ = symbol<void(struct CirQue*, ULONG)>("CirQueInitialize");
        reset_ = symbol<void(struct CirQue*)>("CirQueReset");
        insert_ = symbol<BOOLEAN(struct CirQue*, const Packet*)>("CirQueInsertPacket");
        next_ = symbol<BOOLEAN(struct CirQue*, Packet*)>("CirQueGetNextPacket");
        remove_ = symbol<BOOLEAN(struct CirQue*)>("CirQueRemovePacket");
        isFull_ = symbol<BOOLEAN(const struct CirQue*)>("CirQueIsFull");
        count_ = symbol<ULONG(const struct CirQue*)>("CirQueNumPackets");
        // A lookup that gave null stops the fixture here, before any pointer is called.
        ASSERT_TRUE(initialize_ && reset_ && insert_ && next_ && remove_ && isFull_ && count_);
        queue_ = std::make_unique<struct CirQue>();
        initialize_(queue_.get(), 16);
    }

    // A packet that tells which insert it came from.
    static Packet Numbered(ULONG n) { return Packet{PACKET_ACTION_WRITE, n, 64, FALSE, nullptr}; }

    // Numbers run from first up to first + count - 1, so insertMany(7, 2) inserts 7 and 8. A
    // refused insert ends this helper only; the calling test carries on.
    void insertMany(ULONG first, ULONG count) {
        for (ULONG n = first; n < first + count; n++)
            ASSERT_TRUE(insert(Numbered(n))) << "insert " << n;
    }
    BOOLEAN insert(const Packet& packet) { return insert_(queue_.get(), &packet); }
    // Reads the head without removing it. A failed read is reported and gives 0, because the
    // packet starts zeroed.
    ULONG headStartBlock() {
        Packet packet{};
        EXPECT_TRUE(next_(queue_.get(), &packet));
        return packet.startBlock;
    }

    void (*initialize_)(struct CirQue*, ULONG) = nullptr;
    void (*reset_)(struct CirQue*) = nullptr;
    BOOLEAN (*insert_)(struct CirQue*, const Packet*) = nullptr;
    BOOLEAN (*next_)(struct CirQue*, Packet*) = nullptr;
    BOOLEAN (*remove_)(struct CirQue*) = nullptr;
    BOOLEAN (*isFull_)(const struct CirQue*) = nullptr;
    ULONG (*count_)(const struct CirQue*) = nullptr;
    std::unique_ptr<struct CirQue> queue_;
};

TEST_F(CirQueTest, AnEmptyQueueHasNothingToGiveOrRemove) {
    Packet packet{};
    EXPECT_EQ(count_(queue_.get()), 0u);
    EXPECT_FALSE(next_(queue_.get(), &packet));
    EXPECT_FALSE(remove_(queue_.get()));
    EXPECT_FALSE(isFull_(queue_.get()));
    EXPECT_EQ(queue_->head, 0u);
}

TEST_F(CirQueTest, EverySlotHoldsAPacketAndOneMoreIsRefused) {
    insertMany(0, 16);
    EXPECT_TRUE(isFull_(queue_.get()));
    EXPECT_EQ(count_(queue_.get()), 16u);
    EXPECT_FALSE(insert(Numbered(99)));
    // Head and tail are also equal in an empty ring, so bNotEmpty is what tells full from empty.
    EXPECT_EQ(queue_->head, queue_->tail);
    EXPECT_TRUE(queue_->bNotEmpty);
    EXPECT_EQ(headStartBlock(), 0u);
    EXPECT_EQ(queue_->packets[0].startBlock, 0u); // the refused packet overwrote nothing
}

TEST_F(CirQueTest, IndicesWrapAtTheRingSize) {
    insertMany(0, 16);
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(remove_(queue_.get()));
    // The 16 inserts brought tail round to 0, and 15 removals leave head on slot 15, the last one
    // filled.
    EXPECT_EQ(queue_->head, 15u);
    EXPECT_EQ(queue_->tail, 0u);
    EXPECT_EQ(count_(queue_.get()), 1u);
    EXPECT_EQ(headStartBlock(), 15u);

    // Slot 0 is free again, so packet 16 lands there. The two packets now lie in slots 15 and 0,
    // and the count has to work across the wrap.
    ASSERT_TRUE(insert(Numbered(16)));
    EXPECT_EQ(queue_->packets[0].startBlock, 16u);
    EXPECT_EQ(queue_->tail, 1u);
    EXPECT_EQ(count_(queue_.get()), 2u);
    ASSERT_TRUE(remove_(queue_.get()));
    EXPECT_EQ(queue_->head, 0u);
    EXPECT_EQ(headStartBlock(), 16u);
}

TEST_F(CirQueTest, TheHeadPacketStaysUntilItIsRemoved) {
    insertMany(7, 2);
    EXPECT_EQ(headStartBlock(), 7u);
    EXPECT_EQ(headStartBlock(), 7u);
    ASSERT_TRUE(remove_(queue_.get()));
    EXPECT_EQ(headStartBlock(), 8u);
}

TEST_F(CirQueTest, RemovingTheLastPacketEmptiesTheQueue) {
    insertMany(0, 1);
    ASSERT_TRUE(remove_(queue_.get()));
    EXPECT_EQ(queue_->head, queue_->tail);
    EXPECT_FALSE(queue_->bNotEmpty);
    EXPECT_FALSE(isFull_(queue_.get()));
    EXPECT_EQ(count_(queue_.get()), 0u);
}

TEST_F(CirQueTest, ResetEmptiesAFullQueueAndKeepsItsSize) {
    // Numbering from 1 puts a nonzero startBlock in each slot. Slot 5 holds 6 before the reset, so
    // a zero there afterwards is the reset's doing.
    insertMany(1, 16);
    reset_(queue_.get());
    EXPECT_EQ(count_(queue_.get()), 0u);
    EXPECT_EQ(queue_->numElements, 16u);
    EXPECT_EQ(queue_->packets[5].startBlock, 0u); // slots are zeroed
    insertMany(0, 16);
    EXPECT_TRUE(isFull_(queue_.get()));
}

TEST_F(CirQueTest, InitializeSetsANewRingSize) {
    initialize_(queue_.get(), 25);
    EXPECT_EQ(queue_->maxElements, 25u);
    insertMany(0, 25);
    EXPECT_TRUE(isFull_(queue_.get()));
    EXPECT_EQ(queue_->tail, 0u);
    for (int i = 0; i < 24; i++)
        ASSERT_TRUE(remove_(queue_.get()));
    EXPECT_EQ(queue_->head, 24u);
    ASSERT_TRUE(remove_(queue_.get()));
    EXPECT_EQ(queue_->head, 0u);
}

// The count over every position of head and tail in a small ring.
TEST_F(CirQueTest, CountFollowsEveryHeadAndTailPosition) {
    initialize_(queue_.get(), 5);
    for (ULONG start = 0; start < 5; start++) {
        for (ULONG filled = 0; filled <= 5; filled++) {
            reset_(queue_.get());
            // Move head and tail to `start` first.
            insertMany(0, start);
            // Removing what was inserted leaves an empty ring with head and tail both at start.
            for (ULONG i = 0; i < start; i++)
                ASSERT_TRUE(remove_(queue_.get()));
            insertMany(100, filled);
            // With start 3 and filled 4, head is 3 and tail is (3 + 4) % 5 = 2, yet the count must
            // be 4. With filled 0 or 5 the two indices are equal.
            EXPECT_EQ(count_(queue_.get()), filled) << "start " << start;
            EXPECT_EQ(isFull_(queue_.get()) != 0, filled == 5) << "start " << start;
        }
    }
}

} // namespace
} // namespace kilnar_test
