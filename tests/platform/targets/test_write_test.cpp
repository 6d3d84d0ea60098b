// Test writes: with the write-parameters page's Test Write set, the drive takes a whole
// recording (WRITEs at a simulated next writable address through its buffer, the flush and
// the closes) and the disc stays blank; where the medium has no test write, nothing is
// recorded for real either.
#include <gtest/gtest.h>

#include <chrono>

#include "medium_commands.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
namespace sense = targets::sense;

struct SimulationCase {
    const char* name;
    MediumKind kind;
    int64_t first;
    bool closeTrack; // DVD-R closes its track before the session; a CD's session close does
};

void PrintTo(const SimulationCase& c, std::ostream* os) {
    *os << c.name;
}

const SimulationCase kSimulations[] = {
    {"CdR", MediumKind::CdR, -150, false},
    {"CdRw", MediumKind::CdRw, -150, false},
    {"DvdMinusR", MediumKind::DvdMinusR, 0, true},
    {"DvdMinusRw", MediumKind::DvdMinusRw, 0, true},
    {"DvdMinusRDl", MediumKind::DvdMinusRDl, 0, true},
};

class TestWriteTest : public ::testing::TestWithParam<SimulationCase> {};

TEST_P(TestWriteTest, GoesThroughARecordingAtTheWriteSpeedAndLeavesTheDiscBlank) {
    const SimulationCase& c = GetParam();
    auto clock = std::make_shared<targets::VirtualRecorderClock>();
    RecorderConfig config;
    config.medium = c.kind;
    config.clock = clock;
    config.speedBytesPerSecond = 2'048'000; // 1000 blocks a second
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    ASSERT_TRUE(SelectTestWrite(r, true).good());

    const auto started = clock->now();
    for (int64_t lba = c.first; lba < c.first + 4000; lba += 16)
        ASSERT_TRUE(Out(r, Write10(lba, 16), Pattern(lba, 16, 2048)).good()) << "at " << lba;
    EXPECT_EQ(Out(r, Write10(c.first + 4001, 1), Pattern(0, 1, 2048)).sense(),
              sense::kInvalidAddressForWrite)
        << "the simulated next writable address holds";
    ASSERT_TRUE(SynchronizeCache(r).good());
    EXPECT_GE(clock->now() - started, 4s) << "the blocks went through the buffer at its speed";
    if (c.closeTrack) {
        EXPECT_EQ(CloseTrackSession(r, 1, 2).sense(), sense::kInvalidFieldInCdb);
        ASSERT_TRUE(CloseTrackSession(r, 1, 1).good());
    }
    ASSERT_TRUE(CloseTrackSession(r, 2).good());

    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
    EXPECT_EQ(r.state().trackCount, 0u);
    EXPECT_EQ(ReadTrackInformation(r).nextWritable, c.first);
    EXPECT_EQ(In(r, Read10(0, 1), 2048).sense(), sense::kLbaOutOfRange);
    // With the bit cleared the same recording is real.
    ASSERT_TRUE(SelectTestWrite(r, false).good());
    ASSERT_TRUE(Out(r, Write10(c.first, 16), Pattern(c.first, 16, 2048)).good());
    EXPECT_EQ(r.state().discStatus, DiscStatus::Appendable);
}

INSTANTIATE_TEST_SUITE_P(Media, TestWriteTest, ::testing::ValuesIn(kSimulations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TestWriteRefusalTest, ADiscWithoutTestWriteIsNotWrittenWhileTheBitIsSet) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    ASSERT_TRUE(SelectTestWrite(r, true).good());
    for (const MediumKind kind : {MediumKind::DvdPlusR, MediumKind::BdR}) {
        r.insertMedium(kind);
        (void)Execute(r, {0x00, 0, 0, 0, 0, 0}); // the medium change
        EXPECT_EQ(Out(r, Write10(0, 16), Pattern(0, 16, 2048)).sense(),
                  sense::kCommandSequenceError);
        EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
        EXPECT_EQ(SelectTestWrite(r, true).sense(), sense::kInvalidFieldInParameterList);
    }
    ASSERT_TRUE(SelectTestWrite(r, false).good());
    EXPECT_TRUE(Out(r, Write10(0, 16), Pattern(0, 16, 2048)).good());
}

TEST(TestWriteRefusalTest, ARestrictedOverwriteDvdRwHasNoTestWrite) {
    RecorderConfig config;
    config.medium = MediumKind::DvdMinusRw;
    config.clock = std::make_shared<targets::VirtualRecorderClock>();
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    ASSERT_TRUE(FormatUnit(r, 0x15, 0, 2'297'888, false).good());
    EXPECT_EQ(SelectTestWrite(r, true).sense(), sense::kInvalidFieldInParameterList);
}

} // namespace
} // namespace targets_test
