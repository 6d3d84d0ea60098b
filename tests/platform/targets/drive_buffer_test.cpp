// The drive buffer on the recorder's virtual clock: burning once full or flushed, waits for
// room down to the buffer-empty ratio, draining on SYNCHRONIZE CACHE, and underruns with and
// without protection. No real time passes.
#include <gtest/gtest.h>

#include "recorder_session.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using targets::EmulatedRecorder;
using targets::RecorderConfig;
using targets::VirtualRecorderClock;
namespace sense = targets::sense;

constexpr uint64_t kSpeed = 1'000'000; // bytes per second: 1 byte per microsecond
constexpr uint32_t kBuffer = 100'000;

class DriveBufferTest : public ::testing::Test {
protected:
    std::unique_ptr<EmulatedRecorder> make(bool protection) {
        RecorderConfig config;
        config.speedBytesPerSecond = kSpeed;
        config.bufferBytes = kBuffer;
        config.underrunProtection = protection;
        config.clock = clock_;
        auto r = std::make_unique<EmulatedRecorder>(config);
        TakePowerOnAttention(*r);
        return r;
    }
    // Writes `count` blocks at the next writable address.
    Answer write(EmulatedRecorder& r, uint16_t count) {
        const int64_t lba = r.state().nextWritable;
        return Out(r, Write10(lba, count), Pattern(lba, count, 2048));
    }
    // 98,304 bytes: the buffer cannot take another WRITE of that size, so the drive writes.
    static constexpr uint16_t kFullBlocks = 48;
    static constexpr auto kFullDrain = 98'304us;
    std::chrono::nanoseconds now() const { return clock_->now(); }

    std::shared_ptr<VirtualRecorderClock> clock_ = std::make_shared<VirtualRecorderClock>();
};

TEST_F(DriveBufferTest, WriteWaitsForRoomAndBufferCapacityShowsTheFill) {
    auto r = make(true);
    ASSERT_TRUE(write(*r, 48).good()); // 98,304 bytes
    EXPECT_EQ(now(), 0ns);
    const Answer capacity = In(*r, WithAllocation({0x5C, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12), 12);
    EXPECT_EQ(Be32(capacity.data, 4), kBuffer);
    EXPECT_EQ(Be32(capacity.data, 8), kBuffer - 98'304);
    const Answer blocks = In(*r, WithAllocation({0x5C, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 12), 12);
    EXPECT_EQ(Be32(blocks.data, 8), (kBuffer - 98'304) / 2048);

    // 32,768 more bytes need 31,072 of them drained first.
    ASSERT_TRUE(write(*r, 16).good());
    EXPECT_EQ(now(), 31'072us);
    EXPECT_EQ(r->state().bufferFill, kBuffer);
    EXPECT_EQ(r->state().underruns, 0u);

    // Full, a small WRITE waits until an eighth of the buffer is free, so that the ones after
    // it go on at once instead of each waiting for its own room.
    ASSERT_TRUE(write(*r, 1).good());
    EXPECT_EQ(now(), 31'072us + 12'500us);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(write(*r, 1).good());
    EXPECT_EQ(now(), 31'072us + 12'500us);
    EXPECT_EQ(r->state().bufferFill, kBuffer - 12'500 + 5 * 2048);
}

// A buffer that is not yet full waits for more: the drive starts writing it at the flush.
TEST_F(DriveBufferTest, SynchronizeCacheWaitsUntilDrainedAndEndsTheStream) {
    auto r = make(false);
    ASSERT_TRUE(write(*r, 10).good()); // 20,480 bytes
    clock_->advance(5ms);
    ASSERT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(now(), 5ms + 20'480us);
    EXPECT_EQ(r->state().bufferFill, 0u);
    // The host stopped on purpose: a later write after a pause is no underrun.
    clock_->advance(1s);
    EXPECT_TRUE(write(*r, 1).good());
}

// The drive starts writing once its buffer is full, as a drive does before it turns the laser
// on: a host that is slow to start loses nothing, however long it takes to fill it.
TEST_F(DriveBufferTest, WritingStartsOnceTheBufferIsFull) {
    auto r = make(false);
    for (int i = 0; i < 4; ++i) { // 4 x 24,576 bytes, a second apart
        if (i > 0)
            clock_->advance(1s);
        EXPECT_FALSE(r->state().bufferWriting) << i;
        ASSERT_TRUE(write(*r, 12).good());
    }
    EXPECT_EQ(r->state().bufferFill, 98'304u) << "nothing was written before the buffer was full";
    EXPECT_TRUE(r->state().bufferWriting);
    EXPECT_EQ(r->state().underruns, 0u);
    clock_->advance(kFullDrain + 1us); // written out, and the host did not follow
    EXPECT_EQ(write(*r, 12).sense(), sense::kLossOfStreaming);
}

struct UnderrunCase {
    const char* name;
    bool protection;
    std::chrono::microseconds pause; // after a full buffer, before a write of 20,480 bytes
    targets::SenseCode secondWrite;
    uint32_t underruns;
};

void PrintTo(const UnderrunCase& c, std::ostream* os) {
    *os << c.name;
}

const UnderrunCase kUnderrunCases[] = {
    {"KeptUpWithProtection", true, 98'304us, sense::kNoSense, 0},
    {"KeptUpWithoutProtection", false, 98'304us, sense::kNoSense, 0},
    {"RanDryWithProtection", true, 98'305us, sense::kNoSense, 1},
    {"RanDryWithoutProtection", false, 98'305us, sense::kLossOfStreaming, 1},
};

class UnderrunTest : public DriveBufferTest, public ::testing::WithParamInterface<UnderrunCase> {};

TEST_P(UnderrunTest, EmptyBufferWhileStreaming) {
    const UnderrunCase& c = GetParam();
    auto r = make(c.protection);
    ASSERT_TRUE(write(*r, kFullBlocks).good());
    clock_->advance(c.pause);
    const int64_t before = r->state().nextWritable;
    const Answer second = write(*r, 10);
    EXPECT_EQ(second.sense(), c.secondWrite);
    EXPECT_EQ(r->state().underruns, c.underruns);
    EXPECT_EQ(r->state().recordingUnderruns, c.underruns) << "the recording's own count";
    if (c.secondWrite == sense::kLossOfStreaming) {
        EXPECT_EQ(second.outcome.bytesMoved, 0u);
        EXPECT_EQ(r->state().nextWritable, before); // nothing recorded
        EXPECT_TRUE(write(*r, 10).good());          // reported once
    }
}

INSTANTIATE_TEST_SUITE_P(Underruns, UnderrunTest, ::testing::ValuesIn(kUnderrunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveBufferTest, UnprotectedUnderrunIsReportedByTheFlushWhenNoWriteFollows) {
    auto r = make(false);
    ASSERT_TRUE(write(*r, kFullBlocks).good());
    clock_->advance(1s);
    EXPECT_EQ(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).sense(), sense::kLossOfStreaming);
    EXPECT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
}

// A buffer that empties after the host's last WRITE is the end of a recording, not an
// underrun: looking at the drive counts nothing, the flush ends the stream, and the next
// recording starts afresh. Underruns are also counted per recording.
TEST_F(DriveBufferTest, OnlyAStreamThatRanDryAndWentOnCountsAnUnderrunOfItsRecording) {
    auto r = make(true);
    ASSERT_TRUE(write(*r, kFullBlocks).good());
    clock_->advance(1s);
    EXPECT_EQ(r->state().underruns, 0u) << "a look at the drive counted the end of the data";
    ASSERT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    clock_->advance(1s);
    ASSERT_TRUE(write(*r, kFullBlocks).good());
    EXPECT_EQ(r->state().underruns, 0u);

    clock_->advance(1s); // the recording starves, then goes on
    ASSERT_TRUE(write(*r, 10).good());
    EXPECT_EQ(r->state().underruns, 1u);
    EXPECT_EQ(r->state().recordingUnderruns, 1u);
    ASSERT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());

    ASSERT_TRUE(write(*r, 10).good()); // the next recording
    EXPECT_EQ(r->state().underruns, 1u);
    EXPECT_EQ(r->state().recordingUnderruns, 0u);
}

TEST_F(DriveBufferTest, HostCanTurnUnderrunProtectionOff) {
    auto r = make(true);
    Answer sensed = In(*r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    ASSERT_TRUE(list[8 + 2] & 0x40); // BUFE on by default
    list[8 + 2] &= uint8_t(~0x40);
    ASSERT_TRUE(Out(*r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list).good());
    ASSERT_TRUE(write(*r, kFullBlocks).good());
    clock_->advance(1s);
    EXPECT_EQ(write(*r, 10).sense(), sense::kLossOfStreaming);
}

TEST_F(DriveBufferTest, SetCdSpeedChangesTheDrainRate) {
    auto r = make(true);
    // 500 kB/s: 20,480 bytes take 40.96 ms.
    ASSERT_TRUE(Execute(*r, {0xBB, 0, 0xFF, 0xFF, 0x01, 0xF4, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(write(*r, 10).good());
    ASSERT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(now(), 40'960us);
    // Faster than the drive can go is its own speed.
    ASSERT_TRUE(Execute(*r, {0xBB, 0, 0xFF, 0xFF, 0x4E, 0x20, 0, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(write(*r, 10).good());
    ASSERT_TRUE(Execute(*r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(now(), 40'960us + 20'480us);
}

TEST_F(DriveBufferTest, UnlimitedSpeedNeverWaitsNorUnderruns) {
    RecorderConfig config;
    config.underrunProtection = false;
    config.clock = clock_;
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    EXPECT_EQ(r.state().bufferSize, 2u << 20); // the CD default
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(write(r, 600).good()); // more than the buffer holds in all
        clock_->advance(1s);
    }
    EXPECT_EQ(r.state().bufferFill, 0u);
    ASSERT_TRUE(Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(now(), 4s);
}

} // namespace
} // namespace targets_test
