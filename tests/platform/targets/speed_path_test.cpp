// The write-speed path: the speeds the drive offers (GET PERFORMANCE, the capabilities page),
// the one SET STREAMING picks, and SET CD SPEED leaving DVD media alone; each speed checked
// by how long the drive takes to burn what it holds.
#include <gtest/gtest.h>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::VirtualRecorderClock;
namespace sense = targets::sense;

constexpr uint64_t kDvd1x = 1'385'000; // bytes per second
constexpr uint64_t kCd1x = 176'400;
constexpr uint16_t kBlocks = 32;

std::vector<uint8_t> GetPerformance(uint8_t type, uint8_t byte1 = 0, uint16_t descriptors = 32) {
    return {0xAC, byte1, 0, 0, 0, 0, 0, 0, uint8_t(descriptors >> 8), uint8_t(descriptors),
            type, 0};
}

// SET STREAMING with one performance descriptor: `kilobytes` written per `milliseconds`.
Answer SetStreaming(EmulatedRecorder& r, uint32_t kilobytes, uint32_t milliseconds,
                    uint16_t listLength = 28) {
    std::vector<uint8_t> descriptor(28, 0);
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            descriptor[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    put(8, 2'295'103);  // end LBA
    put(12, kilobytes); // read size and time, as hosts send them
    put(16, milliseconds);
    put(20, kilobytes);
    put(24, milliseconds);
    return Out(r, {0xB6, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(listLength >> 8), uint8_t(listLength), 0},
               descriptor);
}

class SpeedPathTest : public ::testing::Test {
protected:
    std::unique_ptr<EmulatedRecorder> make(MediumKind kind, uint64_t speed) {
        RecorderConfig config;
        config.medium = kind;
        config.speedBytesPerSecond = speed;
        config.clock = clock_;
        auto r = std::make_unique<EmulatedRecorder>(config);
        for (int i = 0; i < 3 && !Execute(*r, {0x00, 0, 0, 0, 0, 0}).good(); ++i) {
        }
        return r;
    }

    // Device time the drive takes to burn `kBlocks` blocks it was sent (the flush waits).
    std::chrono::nanoseconds burnTime(EmulatedRecorder& r) {
        const Answer info = In(r, WithAllocation({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0}, 48), 48);
        const int64_t lba = int32_t(Be32(info.data, 12));
        EXPECT_TRUE(Out(r, Write10(lba, kBlocks), Pattern(lba, kBlocks, 2048)).good());
        const auto before = clock_->now();
        EXPECT_TRUE(Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
        return clock_->now() - before;
    }

    // The burn took what `bytesPerSecond` takes (the drive rounds its wait up to whole
    // nanoseconds).
    void expectBurnsAt(EmulatedRecorder& r, uint64_t bytesPerSecond) {
        const double expected = double(kBlocks) * 2048 * 1e9 / double(bytesPerSecond);
        EXPECT_NEAR(double(burnTime(r).count()), expected, 2.0) << bytesPerSecond << " B/s";
    }

    std::shared_ptr<VirtualRecorderClock> clock_ = std::make_shared<VirtualRecorderClock>();
};

// Write speeds of GET PERFORMANCE type 03h: the fourth word of each 16-byte descriptor.
std::vector<uint32_t> WriteSpeeds(const Answer& a) {
    std::vector<uint32_t> speeds;
    for (size_t at = 8; at + 16 <= a.data.size(); at += 16)
        speeds.push_back(Be32(a.data, at + 12));
    return speeds;
}

TEST_F(SpeedPathTest, RealTimeStreamingIsCurrentOnDvdMediaOnly) {
    for (auto [kind, current] :
         {std::pair{MediumKind::DvdPlusR, true}, std::pair{MediumKind::DvdMinusR, true},
          std::pair{MediumKind::CdR, false}}) {
        auto r = make(kind, 0);
        const Answer feature =
            In(*r, WithAllocation({0x46, 2, 0x01, 0x07, 0, 0, 0, 0, 0, 0}, 64), 64);
        ASSERT_TRUE(feature.good());
        ASSERT_GE(feature.data.size(), 16u);
        EXPECT_EQ(Be16(feature.data, 8), 0x0107);
        EXPECT_EQ(feature.data[10] & 1, current ? 1 : 0);
        EXPECT_EQ(feature.data[12] & 0x03, 0x03); // stream writing, write speeds reported
    }
}

TEST_F(SpeedPathTest, WriteSpeedDescriptorsListTheOfferedSpeedsFastestFirst) {
    struct Case {
        MediumKind kind;
        uint64_t configured;
        std::vector<uint32_t> expected; // kB/s
    };
    const Case cases[] = {
        {MediumKind::DvdPlusR, 8 * kDvd1x, {11080, 5540, 2770, 1385}},
        {MediumKind::DvdMinusR, 0, {22160, 16620, 11080, 5540, 2770, 1385}},
        {MediumKind::DvdPlusR, 3'000'000, {3000, 2770, 1385}},
    };
    for (const Case& c : cases) {
        auto r = make(c.kind, c.configured);
        const Answer speeds = In(*r, GetPerformance(0x03), 8 + 32 * 16);
        ASSERT_TRUE(speeds.good());
        EXPECT_EQ(Be32(speeds.data, 0), speeds.data.size() - 4);
        EXPECT_EQ(WriteSpeeds(speeds), c.expected) << c.configured;
        // The allocation counts descriptors: one asked for, one sent.
        const Answer one = In(*r, GetPerformance(0x03, 0, 1), 8 + 32 * 16);
        EXPECT_EQ(one.data.size(), 8u + 16u);
    }
    auto cd = make(MediumKind::CdR, 16 * kCd1x);
    const Answer page = In(*cd, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(page.good());
    ASSERT_EQ(Be16(page.data, 8 + 30), 3); // 16x, 8x, 4x
    EXPECT_EQ(Be16(page.data, 8 + 32 + 2), 2822);
    EXPECT_EQ(Be16(page.data, 8 + 36 + 2), 1411);
    EXPECT_EQ(Be16(page.data, 8 + 40 + 2), 706);
    EXPECT_EQ(In(*cd, GetPerformance(0x7F), 64).sense(), sense::kInvalidFieldInCdb);
}

TEST_F(SpeedPathTest, SetStreamingSetsTheDvdWriteSpeed) {
    auto r = make(MediumKind::DvdPlusR, 8 * kDvd1x);
    expectBurnsAt(*r, 8 * kDvd1x);
    ASSERT_TRUE(SetStreaming(*r, 2770, 1000).good()); // 2x
    expectBurnsAt(*r, 2 * kDvd1x);
    const Answer nominal = In(*r, GetPerformance(0x00, 0x04), 64);
    ASSERT_TRUE(nominal.good());
    EXPECT_EQ(nominal.data[4] & 0x02, 0x02); // write performance
    EXPECT_EQ(Be32(nominal.data, 8 + 4), 2770u);
    EXPECT_EQ(Be32(nominal.data, 8 + 12), 2770u);

    ASSERT_TRUE(SetStreaming(*r, 1'000'000, 1).good()); // above the drive: its fastest
    expectBurnsAt(*r, 8 * kDvd1x);
}

// An unlimited drive offers 16x DVD (48x CD) as its fastest; a host that asks for the fastest
// it offers, as one that sets every job's speed from the list does, leaves it unlimited.
TEST_F(SpeedPathTest, AnUnlimitedDriveAskedForItsFastestStaysUnlimited) {
    auto dvd = make(MediumKind::DvdPlusR, 0);
    ASSERT_TRUE(SetStreaming(*dvd, 22160, 1000).good()); // 16x
    EXPECT_EQ(burnTime(*dvd).count(), 0);
    ASSERT_TRUE(SetStreaming(*dvd, 2770, 1000).good()); // 2x
    expectBurnsAt(*dvd, 2 * kDvd1x);
    auto cd = make(MediumKind::CdR, 0);
    ASSERT_TRUE(Execute(*cd, {0xBB, 0, 0xFF, 0xFF, 0x21, 0x14, 0, 0, 0, 0, 0, 0}).good()); // 48x
    EXPECT_EQ(burnTime(*cd).count(), 0);
    ASSERT_TRUE(Execute(*cd, {0xBB, 0, 0xFF, 0xFF, 0x02, 0xC1, 0, 0, 0, 0, 0, 0}).good()); // 4x
    expectBurnsAt(*cd, 705'000);
}

TEST_F(SpeedPathTest, SetCdSpeedSlowsCdWritesButNotDvdWrites) {
    const std::vector<uint8_t> setCdSpeed1x = {0xBB, 0, 0xFF, 0xFF, 0, 176, 0, 0, 0, 0, 0, 0};
    auto dvd = make(MediumKind::DvdMinusR, 4 * kDvd1x);
    ASSERT_TRUE(Execute(*dvd, setCdSpeed1x).good());
    expectBurnsAt(*dvd, 4 * kDvd1x);
    auto cd = make(MediumKind::CdR, 16 * kCd1x);
    ASSERT_TRUE(Execute(*cd, setCdSpeed1x).good());
    expectBurnsAt(*cd, 176'000);
}

// No rate a host asks for makes the drive slower than 1x (as hosts ask for 1x, in whole
// kilobytes per second): at one byte per second a flush of a full buffer would take weeks,
// with every other command on the drive queued behind it. A drive made slower than that by its
// configuration keeps its own speed.
TEST_F(SpeedPathTest, NoRateAHostAsksForIsSlowerThan1x) {
    const std::vector<uint8_t> setCdSpeed1kBps = {0xBB, 0, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        MediumKind medium;
        uint64_t configured;
        bool streaming; // SET STREAMING of 1 kB per 1,000,000 ms; else SET CD SPEED 1 kB/s
        uint64_t burnsAt;
    };
    const Case cases[] = {
        {"CD, SET CD SPEED", MediumKind::CdR, 0, false, 176'000},
        {"CD, SET STREAMING", MediumKind::CdR, 16 * kCd1x, true, 176'000},
        {"DVD+R, SET STREAMING", MediumKind::DvdPlusR, 0, true, kDvd1x},
        {"DVD-R at 8x, SET STREAMING", MediumKind::DvdMinusR, 8 * kDvd1x, true, kDvd1x},
        {"BD-R, SET STREAMING", MediumKind::BdR, 0, true, 4'495'000},
        {"CD configured below 1x", MediumKind::CdR, 100'000, false, 100'000},
        {"DVD configured below 1x", MediumKind::DvdPlusR, 500'000, true, 500'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make(c.medium, c.configured);
        ASSERT_TRUE(
            (c.streaming ? SetStreaming(*r, 1, 1'000'000) : Execute(*r, setCdSpeed1kBps)).good());
        expectBurnsAt(*r, c.burnsAt);
    }
}

TEST_F(SpeedPathTest, SetStreamingRefusesWhatItCannotTake) {
    auto r = make(MediumKind::DvdPlusR, 0);
    EXPECT_EQ(SetStreaming(r.operator*(), 2770, 0).sense(), sense::kInvalidFieldInParameterList);
    EXPECT_EQ(SetStreaming(*r, 0, 1000).sense(), sense::kInvalidFieldInParameterList);
    EXPECT_EQ(SetStreaming(*r, 2770, 1000, 20).sense(), sense::kParameterListLengthError);
    std::vector<uint8_t> cdb = {0xB6, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 28, 0}; // type 05h
    EXPECT_EQ(Out(*r, cdb, std::vector<uint8_t>(28)).sense(), sense::kInvalidFieldInCdb);
}

} // namespace
} // namespace targets_test
