// Source plans as session-at-once cue sheets: which plans need one, the entries (lead-in,
// pre-gap, tracks, lead-out at MSF = LBA + 150) byte for byte, and plans a sheet cannot carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cue_sheet_builder.h"

namespace kilnar_test {
namespace {

using kilnar_cli::BuildCueSheet;
using kilnar_cli::PlanError;
using kilnar_cli::PlannedTrack;
using kilnar_cli::SourcePlan;

// As an unsigned value this wraps to 4294967146, and adding 150 wraps it back to 0. A pre-gap that
// starts here therefore lands at 00:00:00.
constexpr uint32_t kMinus150 = uint32_t(-150);

// Here `blocks` is the whole extent from `startLba`, with the track's own pre-gap counted inside
// it: 200 blocks at LBA 32 with a pre-gap of 150 put index 1 at LBA 182 and the end at LBA 232.
PlannedTrack Track(uint32_t number, uint32_t blockSize, uint32_t startLba, uint32_t blocks,
                   bool audio = false, bool mode2 = false, uint32_t pregapBlocks = 0) {
    PlannedTrack t;
    t.pregapBlocks = pregapBlocks;
    t.number = number;
    t.blockSize = blockSize;
    t.startLba = startLba;
    t.blocks = blocks;
    t.audio = audio;
    t.mode2 = mode2;
    return t;
}

SourcePlan Plan(std::vector<PlannedTrack> tracks, uint32_t pregapBlocks = 0,
                uint32_t pregapStart = 0, uint32_t pregapSize = 2048) {
    SourcePlan plan;
    plan.tracks = std::move(tracks);
    // With no pre-gap blocks the plan keeps its default pre-gap, so the start and size arguments
    // count only when `pregapBlocks` is not zero.
    if (pregapBlocks) {
        plan.pregap.blocks = pregapBlocks;
        plan.pregap.startLba = pregapStart;
        plan.pregap.blockSize = pregapSize;
        plan.pregap.trackNumber = 1;
    }
    return plan;
}

// Each row of eight bytes is one entry: control and address, track number, index, data form, a
// zero, then minute, second and frame at 75 frames a second. LBA 96 gives 96 + 150 = 246 = 3 * 75
// + 21, so 00:03:21. The lead-in takes the first track's control and form and the lead-out the
// last track's. Without a generated pre-gap the lead-in's time is that of track 1's start, not
// zero.
TEST(CueSheetBuilderTest, PlansBecomeTheirEntries) {
    const struct {
        const char* name;
        SourcePlan plan;
        std::vector<uint8_t> sheet;
    } cases[] = {
        {"mode 1 then raw mode 1, after the CD pre-gap",
         Plan({Track(1, 2048, 0, 32), Track(2, 2352, 32, 64)}, 150, kMinus150),
         {0x41, 0x00, 0x00, 0x10, 0, 0, 0, 0,    //
          0x41, 0x01, 0x00, 0x10, 0, 0, 0, 0,    // pre-gap at 00:00:00
          0x41, 0x01, 0x01, 0x10, 0, 0, 2, 0,    // LBA 0
          0x41, 0x02, 0x01, 0x11, 0, 0, 2, 32,   // LBA 32
          0x41, 0xAA, 0x01, 0x11, 0, 0, 3, 21}}, // LBA 96
        {"audio with sub-channel, a minute long, no pre-gap",
         Plan({Track(1, 2448, 0, 4500, true)}),
         {0x01, 0x00, 0x00, 0x40, 0, 0, 2, 0, //
          0x01, 0x01, 0x01, 0x40, 0, 0, 2, 0, //
          0x01, 0xAA, 0x01, 0x40, 0, 1, 2, 0}},
        {"mode 2 and raw mode 2, then audio",
         Plan({Track(3, 2336, 100, 10, false, true), Track(4, 2352, 110, 5, false, true),
               Track(5, 2352, 115, 75, true)}),
         {0x41, 0x00, 0x00, 0x12, 0, 0, 3, 25, //
          0x41, 0x03, 0x01, 0x12, 0, 0, 3, 25, //
          0x41, 0x04, 0x01, 0x13, 0, 0, 3, 35, //
          0x01, 0x05, 0x01, 0x00, 0, 0, 3, 40, //
          0x01, 0xAA, 0x01, 0x00, 0, 0, 4, 40}},
        {"pre-gaps of their own in the file; track 1's after a generated one is not",
         Plan({Track(1, 2048, 0, 32, false, false, 10), Track(2, 2352, 32, 200, true, false, 150)},
              150, kMinus150),
         {0x41, 0x00, 0x00, 0x10, 0, 0, 0, 0,   //
          0x41, 0x01, 0x00, 0x10, 0, 0, 0, 0,   // the generated pre-gap at 00:00:00
          0x41, 0x01, 0x01, 0x10, 0, 0, 2, 0,   // LBA 0
          0x01, 0x02, 0x00, 0x00, 0, 0, 2, 32,  // LBA 32: track 2's pre-gap
          0x01, 0x02, 0x01, 0x00, 0, 0, 4, 32,  // LBA 182
          0x01, 0xAA, 0x01, 0x00, 0, 0, 5, 7}}, // LBA 232
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also catches an entry too many or too few, such as an index 0
        // for track 1's own pre-gap beside the generated one.
        EXPECT_EQ(BuildCueSheet(c.plan), c.sheet);
    }
}

// Tracks must follow each other without a gap in address or number, and a generated pre-gap must
// end where track 1 starts: 100 blocks from -150 stop at -50. The 450000-block track would put its
// lead-out at 100:02:00, past what the minute field may hold.
TEST(CueSheetBuilderTest, PlansASessionCannotCarryAreRefused) {
    const struct {
        const char* name;
        SourcePlan plan;
    } cases[] = {
        {"a hole between tracks", Plan({Track(1, 2048, 0, 10), Track(2, 2352, 11, 10)})},
        {"track numbers skipped", Plan({Track(1, 2048, 0, 10), Track(3, 2352, 10, 10)})},
        {"a pre-gap short of track 1", Plan({Track(1, 2352, 0, 10)}, 100, kMinus150)},
        {"a block size without a data form", Plan({Track(1, 2056, 0, 10)})},
        {"audio in 2048-byte blocks", Plan({Track(1, 2048, 0, 10, true)})},
        {"beyond 99 minutes", Plan({Track(1, 2352, 0, 100 * 60 * 75)})},
        {"no tracks", Plan({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)BuildCueSheet(c.plan), PlanError);
    }
}

// One block size other than 2048 is enough, whether in a track or in the pre-gap alone. A pre-gap
// of 2048-byte blocks does not force session at once.
TEST(CueSheetBuilderTest, OnlyPlansWithBlocksOtherThan2048NeedSessionAtOnce) {
    using kilnar_cli::NeedsSessionAtOnce;
    EXPECT_FALSE(NeedsSessionAtOnce(Plan({Track(1, 2048, 0, 10), Track(2, 2048, 10, 5)})));
    EXPECT_FALSE(NeedsSessionAtOnce(Plan({Track(1, 2048, 0, 10)}, 150, kMinus150)));
    EXPECT_TRUE(NeedsSessionAtOnce(Plan({Track(1, 2048, 0, 10), Track(2, 2352, 10, 5)})));
    EXPECT_TRUE(NeedsSessionAtOnce(Plan({Track(1, 2048, 0, 10)}, 150, kMinus150, 2352)));
    EXPECT_TRUE(NeedsSessionAtOnce(Plan({Track(1, 2336, 0, 10)})));

    using kilnar_cli::DataBlockTypeOf;
    EXPECT_EQ(DataBlockTypeOf(2048), 8);
    EXPECT_EQ(DataBlockTypeOf(2336), 9);
    EXPECT_EQ(DataBlockTypeOf(2352), 0);
    EXPECT_EQ(DataBlockTypeOf(2448), 2);
    // An unlisted size throws instead of falling back to some type, since 0 is itself a valid
    // answer, the one for 2352.
    EXPECT_THROW((void)DataBlockTypeOf(2056), PlanError);
}

} // namespace
} // namespace kilnar_test
