// Discs written in place, blanked and formatted, in a store file: a restart finds each block
// as it was last written, the formats with their capacity, a blanked track gone, and a DVD+RW
// whose background format the restart cut off formatted in part.
#include <gtest/gtest.h>

#include "medium_commands.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
namespace sense = targets::sense;

// Each test drives a recorder with SCSI commands in an inner scope, lets the scope's end destroy
// it as the restart, then opens another on the same store and checks what that one reports. What
// carries over is therefore only what the store kept. The inner recorder must be gone before the
// next open, so keep those braces when changing a test.
class OverwriteStoreTest : public StoredDiscFixture {
protected:
    // The store's recorder on the virtual clock, its power-on attention taken.
    std::unique_ptr<EmulatedRecorder> open(MediumKind kind) {
        RecorderConfig c = config(kind);
        // Each open makes a new clock, so a reopened recorder doesn't share the one its
        // predecessor ran on.
        c.clock = std::make_shared<targets::VirtualRecorderClock>();
        auto r = std::make_unique<EmulatedRecorder>(c);
        // A pending unit attention would be reported in place of running a command such as FORMAT
        // UNIT, and the test's first command would fail.
        TakePowerOnAttention(*r);
        return r;
    }
};

TEST_F(OverwriteStoreTest, ARestartFindsEachBlockAsItWasLastWritten) {
    {
        auto r = open(MediumKind::BdRe);
        // The size asked for is not a multiple of 32: 12'000'010 / 32 is 375'000.3, so the
        // capacity becomes 375'001 * 32 = 12'000'032 blocks, which is checked after the restart.
        ASSERT_TRUE(FormatUnit(*r, 0x30, 0b01, 12'000'010, false).good());
        ASSERT_TRUE(Out(*r, Write10(64, 32), Pattern(64, 32, 2048)).good());
        // Covers 0 to 95 and so replaces all of the first write at 64 to 95; the next one then
        // replaces just 70 and 71.
        ASSERT_TRUE(Out(*r, Write10(0, 96), Pattern(1000, 96, 2048)).good());
        ASSERT_TRUE(Out(*r, Write10(70, 2), Pattern(7, 2, 2048)).good());
        ASSERT_TRUE(SynchronizeCache(*r).good());
    }
    auto r = open(MediumKind::CdR); // the stored disc wins
    EXPECT_EQ(r->state().medium, MediumKind::BdRe);
    EXPECT_EQ(r->state().discStatus, DiscStatus::Overwritable);
    EXPECT_EQ(ReadFormatCapacities(*r).blocks, 12'000'032u);
    std::vector<uint8_t> expected = Pattern(1000, 96, 2048);
    const auto patch = Pattern(7, 2, 2048);
    std::copy(patch.begin(), patch.end(), expected.begin() + 70 * 2048);
    EXPECT_EQ(In(*r, Read10(0, 96), 96 * 2048).data, expected);
}

TEST_F(OverwriteStoreTest, FormatsAndBlanksSurviveARestart) {
    {
        auto r = open(MediumKind::DvdMinusRw);
        ASSERT_TRUE(FormatUnit(*r, 0x15, 0, 2'297'888, false).good());
        // Starts at 16 with nothing written below it, which the format just made has to allow.
        ASSERT_TRUE(Out(*r, Write10(16, 16), Pattern(16, 16, 2048)).good());
    }
    {
        auto r = open(MediumKind::DvdMinusRw);
        EXPECT_EQ(CurrentProfile(*r), 0x0013) << "restricted overwrite";
        EXPECT_EQ(In(*r, Read10(16, 16), 16 * 2048).data, Pattern(16, 16, 2048));
        ASSERT_TRUE(Blank(*r, kBlankDisc, false).good());
    }
    auto r = open(MediumKind::DvdMinusRw);
    EXPECT_EQ(CurrentProfile(*r), 0x0014) << "sequential recording again";
    EXPECT_EQ(r->state().discStatus, DiscStatus::Blank);
}

TEST_F(OverwriteStoreTest, ABlankedTrackStaysGone) {
    {
        auto r = open(MediumKind::CdRw);
        // 150 blocks of pre-gap and then LBA 0 to 49, so the second track starts at 50.
        ASSERT_TRUE(Out(*r, Write10(-150, 200), Pattern(-150, 200, 2048)).good());
        ASSERT_TRUE(CloseTrackSession(*r, 1, 1).good());
        ASSERT_TRUE(Out(*r, Write10(50, 10), Pattern(50, 10, 2048)).good());
        ASSERT_TRUE(CloseTrackSession(*r, 1, 2).good());
        ASSERT_TRUE(Blank(*r, kBlankTrack, false, 2).good());
    }
    auto r = open(MediumKind::CdRw);
    EXPECT_EQ(r->state().trackCount, 1u);
    // Blanking track 2 gives its start back as the next writable address.
    EXPECT_EQ(ReadTrackInformation(*r).nextWritable, 50);
    EXPECT_EQ(In(*r, Read10(50, 1), 2048).sense(), sense::kLbaOutOfRange);
    EXPECT_EQ(In(*r, Read10(0, 50), 50 * 2048).data, Pattern(0, 50, 2048));
}

TEST_F(OverwriteStoreTest, ABackgroundFormatCutOffByARestartIsFormattedInPart) {
    {
        auto r = open(MediumKind::DvdPlusRw);
        // Immediate, so the command returns with the format still to run, and the end of this
        // scope cuts it off.
        ASSERT_TRUE(FormatUnit(*r, 0x26, 0, 0xFFFFFFFF, true).good());
        ASSERT_TRUE(Out(*r, Write10(0, 16), Pattern(0, 16, 2048)).good());
        ASSERT_TRUE(SynchronizeCache(*r).good());
    }
    auto r = open(MediumKind::DvdPlusRw);
    EXPECT_EQ(ReadDiscInformation(*r).backgroundFormat, 1) << "formatted in part, not running";
    EXPECT_FALSE(RequestSense(*r).progress);
    EXPECT_EQ(In(*r, Read10(0, 16), 16 * 2048).data, Pattern(0, 16, 2048));
    // Restarted, the format goes on over what the disc holds.
    ASSERT_TRUE(FormatUnit(*r, 0x26, 0, 0xFFFFFFFF, true).good());
    EXPECT_EQ(ReadDiscInformation(*r).backgroundFormat, 2);
    EXPECT_EQ(In(*r, Read10(0, 16), 16 * 2048).data, Pattern(0, 16, 2048));
}

TEST_F(OverwriteStoreTest, ABdRPseudoOverwriteTakesFreeBlocksAndSurvivesARestart) {
    uint32_t freeBefore = 0;
    {
        auto r = open(MediumKind::BdR);
        ASSERT_TRUE(FormatUnit(*r, 0x00, 0b00, 11'826'176, false).good());
        ASSERT_TRUE(Out(*r, Write10(0, 96), Pattern(0, 96, 2048)).good());
        ASSERT_TRUE(SynchronizeCache(*r).good());
        // Taken before the refused writes, so the later difference of exactly 32 also shows that
        // they used up no blocks.
        freeBefore = ReadTrackInformation(*r).freeBlocks;
        // Whole recorded clusters only.
        EXPECT_EQ(Out(*r, Write10(16, 32), Pattern(0, 32, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        // Starts on a cluster boundary but covers only half of the 32 blocks.
        EXPECT_EQ(Out(*r, Write10(32, 16), Pattern(0, 16, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        // Whole clusters, but 64 to 127 runs beyond 95, the last recorded block.
        EXPECT_EQ(Out(*r, Write10(64, 64), Pattern(0, 64, 2048)).sense(),
                  sense::kInvalidAddressForWrite)
            << "past what is recorded";
        ASSERT_TRUE(Out(*r, Write10(32, 32), Pattern(500, 32, 2048)).good());
        EXPECT_EQ(ReadTrackInformation(*r).freeBlocks, freeBefore - 32);
        EXPECT_EQ(ReadTrackInformation(*r).nextWritable, 96) << "the track goes on where it was";
    }
    auto r = open(MediumKind::BdR);
    EXPECT_EQ(ReadTrackInformation(*r).freeBlocks, freeBefore - 32);
    std::vector<uint8_t> expected = Pattern(0, 96, 2048);
    const auto again = Pattern(500, 32, 2048);
    std::copy(again.begin(), again.end(), expected.begin() + 32 * 2048);
    EXPECT_EQ(In(*r, Read10(0, 96), 96 * 2048).data, expected);
}

TEST_F(OverwriteStoreTest, ABdRWithoutPseudoOverwriteWritesOnlyInSequence) {
    auto r = open(MediumKind::BdR);
    ASSERT_TRUE(FormatUnit(*r, 0x32, 0b01, 11'826'176, false).good());
    ASSERT_TRUE(Out(*r, Write10(0, 64), Pattern(0, 64, 2048)).good());
    // Aligned and a whole recorded cluster, the kind of write the other BD-R format accepts, so
    // the refusal comes from the format and not from the address or length.
    EXPECT_EQ(Out(*r, Write10(0, 32), Pattern(0, 32, 2048)).sense(),
              sense::kInvalidAddressForWrite);
}

} // namespace
} // namespace targets_test
