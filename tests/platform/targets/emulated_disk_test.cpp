// The emulated direct-access device.
#include <gtest/gtest.h>

#include "recorder_session.h"
#include "targets/emulated_disk.h"

namespace targets_test {
namespace {

using targets::DiskConfig;
using targets::EmulatedDisk;
namespace sense = targets::sense;

TEST(EmulatedDiskTest, InquiryAndCapacityFromItsConfiguration) {
    EmulatedDisk disk;
    const Answer inquiry = In(disk, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_TRUE(inquiry.good());
    EXPECT_EQ(inquiry.data[0], 0); // direct access
    // Bytes 8 to 35 hold 8 characters of vendor, 16 of product and 4 of revision, padded with
    // spaces.
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.end()),
              "DARID   DESKTOP         1.00");
    EXPECT_EQ(disk.identity().peripheralType, 0);
    EXPECT_EQ(disk.identity().vendor, "DARID");

    DiskConfig config;
    config.vendor = "OTHER";
    config.blockCount = 100;
    EmulatedDisk other(config);
    const Answer capacity = In(other, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // READ CAPACITY gives the address of the last block, not the count: 100 blocks end at 99.
    EXPECT_EQ(Be32(capacity.data, 0), 99u);
    EXPECT_EQ(Be32(capacity.data, 4), 512u);
    EXPECT_EQ(other.identity().vendor, "OTHER");
}

TEST(EmulatedDiskTest, WritesReadBackAndBoundsHold) {
    DiskConfig config;
    config.blockCount = 16;
    EmulatedDisk disk(config);
    // Unlike with the recorder, no power-on attention is taken first: the very first command has
    // to succeed.
    EXPECT_TRUE(Execute(disk, {0x00, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(Out(disk, Cdb10(0x2A, 14, 2), Pattern(14, 2, 512)).good());
    EXPECT_EQ(In(disk, Cdb10(0x28, 14, 2), 1024).data, Pattern(14, 2, 512));
    // Blocks 14 and 15 are the last of 16, so two blocks from 15 would reach 16, one too far.
    EXPECT_EQ(In(disk, Cdb10(0x28, 15, 2), 1024).sense(), sense::kLbaOutOfRange);
    EXPECT_EQ(Execute(disk, {0x1B, 0, 0, 0, 1, 0}).sense(), sense::kInvalidOpcode);
    EXPECT_EQ(In(disk, {0x03, 0, 0, 0, 18, 0}, 18).data.size(), 18u);
}

// A slow cache drive: each read takes its bytes over the rate in the clock's time, writes none.
TEST(EmulatedDiskTest, ReadsTakeTheTimeTheirRateGives) {
    auto clock = std::make_shared<targets::VirtualRecorderClock>();
    DiskConfig config;
    // This is 1,000 blocks a second, so 100 blocks of 512 bytes take 100 ms.
    config.readBytesPerSecond = 512 * 1000;
    config.clock = clock;
    EmulatedDisk disk(config);
    ASSERT_TRUE(Out(disk, Cdb10(0x2A, 0, 100), Pattern(0, 100, 512)).good());
    // The write has not moved the clock, so the 100 ms below belong to the read alone.
    EXPECT_EQ(clock->now(), targets::DeviceDuration(0));
    EXPECT_EQ(In(disk, Cdb10(0x28, 0, 100), 100 * 512).data, Pattern(0, 100, 512));
    EXPECT_EQ(clock->now(), std::chrono::milliseconds(100));
    // A refused read moves nothing and takes no time.
    EXPECT_EQ(In(disk, Cdb10(0x28, 2047, 2), 1024).sense(), sense::kLbaOutOfRange);
    // Charged for its 1,024 bytes, the refused read would have added 2 ms.
    EXPECT_EQ(clock->now(), std::chrono::milliseconds(100));
}

} // namespace
} // namespace targets_test
