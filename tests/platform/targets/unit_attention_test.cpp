// The drive's own moments: the unit attention after power-on and reset, and a close with
// Immed that leaves the drive busy on its clock while the host polls.
#include <gtest/gtest.h>

#include <chrono>

#include "recorder_session.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

const std::vector<uint8_t> kTestUnitReady{0x00, 0, 0, 0, 0, 0};

TEST(PowerOnAttentionTest, TheFirstCommandAfterPowerOnOrResetReportsIt) {
    struct Case {
        const char* name;
        MediumKind medium;
        std::vector<uint8_t> cdb; // the first command that reports the attention
        // Size of the data-in buffer; 0 for a command that returns no data.
        size_t in;
    };
    const Case cases[] = {
        {"TestUnitReady", MediumKind::CdR, kTestUnitReady, 0},
        {"TestUnitReadyWithoutMedium", MediumKind::None, kTestUnitReady, 0},
        {"ReadDiscInformation", MediumKind::DvdPlusR, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34},
        {"Write", MediumKind::DvdMinusR, Write10(0, 1), 0},
        {"ModeSense", MediumKind::CdR, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 255, 0}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderConfig config;
        config.medium = c.medium;
        EmulatedRecorder r(config);
        // Commands that never report an attention leave it pending.
        EXPECT_TRUE(In(r, {0x12, 0, 0, 0, 36, 0}, 36).good());
        // GET CONFIGURATION; like the INQUIRY before it, it must succeed with the attention still
        // pending.
        EXPECT_TRUE(In(r, {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8).good());
        // The write needs a block of data to send, the commands with a buffer size read, and the
        // rest carry no data.
        const Answer first = c.cdb[0] == 0x2A ? Out(r, c.cdb, Pattern(0, 1, 2048))
                             : c.in           ? In(r, c.cdb, c.in)
                                              : Execute(r, c.cdb);
        EXPECT_EQ(first.sense(), sense::kPowerOnReset);
        // Once the attention is taken, the true state shows: an empty drive goes on to report the
        // missing medium, a loaded one is ready.
        const SenseCode ready =
            c.medium == MediumKind::None ? sense::kMediumNotPresent : sense::kNoSense;
        EXPECT_EQ(Execute(r, kTestUnitReady).sense(), ready) << "reported once";

        r.reset();
        EXPECT_EQ(Execute(r, kTestUnitReady).sense(), sense::kPowerOnReset);
        EXPECT_EQ(Execute(r, kTestUnitReady).sense(), ready);
    }
}

// Inserting a disc before the first command leaves two things to report, the power-on and the
// medium change. The host gets the power-on, and the next command succeeds, so the change is not
// reported after it. With no reset pending, the second swap is reported as a change.
TEST(PowerOnAttentionTest, APendingResetOutranksAMediumChange) {
    RecorderConfig config;
    config.medium = MediumKind::None;
    EmulatedRecorder r(config);
    r.insertMedium(MediumKind::DvdPlusR);
    EXPECT_EQ(Execute(r, kTestUnitReady).sense(), sense::kPowerOnReset);
    EXPECT_TRUE(Execute(r, kTestUnitReady).good());
    r.removeMedium();
    r.insertMedium(MediumKind::CdR);
    EXPECT_EQ(Execute(r, kTestUnitReady).sense(), sense::kMediumMayHaveChanged);
}

TEST(PowerOnAttentionTest, AResetDropsTheHostsModeSettingsButKeepsTheDisc) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    // The first two bytes are the mode data length, which MODE SENSE fills in and MODE SELECT
    // wants as zero.
    list[0] = list[1] = 0;
    // The page begins after the 8-byte header; the top two bits of its byte 3 are the
    // multi-session field.
    list[8 + 3] |= 0xC0; // multi-session
    ASSERT_TRUE(Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list).good());
    // 160 blocks from -150 end at 9, which makes 10 the next writable address checked after the
    // reset.
    ASSERT_TRUE(Out(r, Write10(-150, 160), Pattern(-150, 160, 2048)).good());

    r.reset();
    // The reset raises the attention again, and the MODE SENSE below would report it instead of
    // returning the page.
    TakePowerOnAttention(r);
    sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(sensed.good());
    EXPECT_EQ(sensed.data[8 + 3] & 0xC0, 0) << "multi-session back to its default";
    EXPECT_EQ(r.state().nextWritable, 10);
}

struct ImmediateCase {
    const char* name;
    MediumKind medium;
    uint8_t function;                  // 1: close track 1, 2: close session
    // Time the close itself takes, on top of writing out what is still buffered.
    targets::DeviceDuration closeTime; // after the buffer has drained
};

class ImmediateCloseTest : public ::testing::TestWithParam<ImmediateCase> {};

TEST_P(ImmediateCloseTest, TheDriveIsBusyOnItsClockUntilTheCloseIsDone) {
    const ImmediateCase& c = GetParam();
    // Shared with the recorder, so the test decides when time passes and needs no real waiting.
    auto clock = std::make_shared<targets::VirtualRecorderClock>();
    RecorderConfig config;
    config.medium = c.medium;
    config.clock = clock;
    config.speedBytesPerSecond = 1'000'000;
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    // Depends on the medium: a blank CD-R starts at -150, the DVDs at 0.
    const int64_t start = r.state().nextWritable;
    ASSERT_TRUE(Out(r, Write10(start, 500), Pattern(start, 500, 2048)).good());
    // 500 blocks of 2048 bytes are 1,024,000 bytes, which take 1.024 s at the configured 1,000,000
    // bytes per second.
    const auto drain = std::chrono::duration_cast<targets::DeviceDuration>(
        std::chrono::duration<double>(500.0 * 2048 / 1'000'000));

    const auto before = clock->now();
    // The track field matters when a track is closed; for a session it is sent as 0.
    const uint8_t track = c.function == 1 ? 1 : 0;
    // The 0x01 in byte 1 is the Immed bit: the command returns once the close has begun.
    ASSERT_TRUE(Execute(r, {0x5B, 0x01, c.function, 0, 0, track, 0, 0, 0, 0}).good());
    EXPECT_EQ(clock->now(), before) << "Immed: no wait for the drive";
    EXPECT_EQ(r.state().trackCount, 1u);

    // Busy: commands on the disc are held off, the host's polls are answered.
    EXPECT_EQ(Execute(r, kTestUnitReady).sense(), sense::kLongWriteInProgress);
    EXPECT_EQ(In(r, Read10(0, 1), 2048).sense(), sense::kLongWriteInProgress);
    // REQUEST SENSE itself succeeds and hands over the sense as data, so the busy state is read
    // from the buffer and not from the command's status.
    const Answer polled = In(r, {0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_TRUE(polled.good());
    EXPECT_EQ((SenseCode{uint8_t(polled.data[2] & 0x0F), polled.data[12], polled.data[13]}),
              sense::kLongWriteInProgress);
    EXPECT_TRUE(In(r, {0x12, 0, 0, 0, 36, 0}, 36).good());
    // Asks for the operational change class alone, whose status is in byte 5.
    const Answer event = In(r, {0x4A, 1, 0, 0, 0x02, 0, 0, 0, 8, 0}, 8);
    ASSERT_TRUE(event.good());
    EXPECT_EQ(event.data.at(5), 0x02) << "operational status busy";

    // Stops one millisecond short of the end. For a CD track that is 1.024 s + 2 s - 1 ms = 3.023
    // s, still busy; the next millisecond completes the close.
    clock->advance(drain + c.closeTime - 1ms);
    EXPECT_EQ(Execute(r, kTestUnitReady).sense(), sense::kLongWriteInProgress);
    clock->advance(1ms);
    EXPECT_TRUE(Execute(r, kTestUnitReady).good());
    // On DVD the close must leave the next address on a 16-block boundary. The data ended at 500,
    // and 500 % 16 is 4, so an address left there would fail. For CD-R the divisor 1 makes no
    // demand.
    EXPECT_EQ(r.state().nextWritable % (c.medium == MediumKind::CdR ? 1 : 16), 0);
}

// A track close is expected to take 2 s and a session close 20 s. The names become part of the
// test names, so they must be made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Media, ImmediateCloseTest,
    ::testing::Values(ImmediateCase{"CdTrack", MediumKind::CdR, 1, 2s},
                      ImmediateCase{"DvdMinusTrack", MediumKind::DvdMinusR, 1, 2s},
                      ImmediateCase{"DvdPlusTrack", MediumKind::DvdPlusR, 1, 2s},
                      ImmediateCase{"CdSession", MediumKind::CdR, 2, 20s},
                      ImmediateCase{"DvdMinusSession", MediumKind::DvdMinusR, 2, 20s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImmediateCloseTest, WithoutImmedTheCloseReturnsDone) {
    auto clock = std::make_shared<targets::VirtualRecorderClock>();
    RecorderConfig config;
    config.medium = MediumKind::DvdPlusR;
    config.clock = clock;
    config.speedBytesPerSecond = 1'000'000;
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    ASSERT_TRUE(Out(r, Write10(0, 500), Pattern(0, 500, 2048)).good());
    // Byte 1 is 0, so Immed is off and the command returns after the close is finished.
    ASSERT_TRUE(Execute(r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good());
    // The test does not advance the clock itself, so the time on it was added by the recorder
    // while it waited.
    EXPECT_GT(clock->now().count(), 0) << "waited for the buffer";
    EXPECT_TRUE(Execute(r, kTestUnitReady).good());
}

} // namespace
} // namespace targets_test
