// Sources as recording jobs: ISO images, CUE sheets and track tables become the tracks the
// driver reads, a host file becomes the object name the driver opens, and the job records
// carry the plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "job_records.h"
#include "source_plan.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_cli::PlanError;
using kilnar_cli::PlannedTrack;
using kilnar_cli::SourcePlan;

// Each test gets its own directory under the system's temporary one, so the files a test makes and
// the paths it expects in a plan hang off dir_. Tests can reuse names such as image.bin without
// meeting each other's files.
class SourcePlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
        // mutable string, and dir_ is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "kilnar-plan-test-XXXXXX").string();
        // A fatal failure in SetUp makes GoogleTest skip the test's body but still run TearDown.
        // dir_ is then an empty path, for which remove_all finds nothing to delete.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Makes a file of exactly `bytes` bytes at a name relative to dir_, with the folders above it,
    // and returns its full path. Plans are computed from file sizes, so the length is what matters
    // to the callers; the content is a plain repeating pattern.
    fs::path file(const std::string& name, uint64_t bytes) {
        const fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        // Opening for output truncates, so a second call with the same name replaces the file
        // instead of adding to it. Tests that call this in a loop depend on that.
        std::ofstream out(path, std::ios::binary);
        for (uint64_t i = 0; i < bytes; ++i)
            out.put(char(i * 7));
        // The stream is flushed and closed as it goes out of scope here, so the caller sees the
        // file at its full size.
        return path;
    }

    fs::path dir_;
};

// The message of the PlanError `plan` throws, or "" when it plans.
template <typename Plan>
std::string ErrorOf(Plan&& plan) {
    // Only a PlanError counts as a refusal. Another type of exception passes through and
    // GoogleTest fails the test, so a crash in the planner is not mistaken for a refused source.
    try {
        (void)plan();
    } catch (const PlanError& error) {
        return error.what();
    }
    return "";
}

// Compares field by field so that a failure names the field and the track. It returns void because
// the ASSERT macros leave a function with a plain return; a failed ASSERT here ends this helper
// and not the test that called it.
void ExpectTracks(const std::vector<PlannedTrack>& got, const std::vector<PlannedTrack>& want,
                  const std::string& name) {
    // This has to be fatal: the loop below indexes `got` by the length of `want` and would read
    // past its end if a track were missing.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
        // Counts from 1 by position in the list, which is not always the track's number: a table
        // may start with track 3.
        SCOPED_TRACE(name + ", track " + std::to_string(i + 1));
        EXPECT_EQ(got[i].number, want[i].number);
        EXPECT_EQ(got[i].blockSize, want[i].blockSize);
        EXPECT_EQ(got[i].startLba, want[i].startLba);
        EXPECT_EQ(got[i].fileOffset, want[i].fileOffset);
        EXPECT_EQ(got[i].blocks, want[i].blocks);
        EXPECT_EQ(got[i].audio, want[i].audio);
        EXPECT_EQ(got[i].pregapBlocks, want[i].pregapBlocks);
    }
}

// One row of the CUE test: the sheet, the size of the image beside it, and either the expected
// plan or part of the refusal's message. The members with defaults come last so that a plain
// accepted sheet can leave them out.
struct CueCase {
    const char* name;
    const char* sheet; // FILE "image.bin" unless the case says otherwise
    uint64_t binBytes; // 0: no image.bin at all
    // The initialisers run number, block size, start LBA, byte offset in the file, blocks, audio,
    // and, where given, end with the pre-gap blocks that are counted inside the track itself.
    // Refused cases leave the list empty.
    std::vector<PlannedTrack> tracks;
    // The pre-gap that is generated ahead of the first track and kept in the plan's own pregap,
    // apart from the tracks. A pre-gap that lies in the file belongs to its track's blocks and
    // leaves this at 0.
    uint32_t pregapBlocks = 0;
    const char* error = ""; // a part of the refusal's message, when refused
    bool staged = false;    // the driver cannot read the tracks where they lie
};

// Start addresses are unsigned 32-bit, so a negative LBA is held modulo 2^32: -150 becomes
// 4294967146. At 75 blocks per second, 150 blocks are the two seconds before LBA 0.
constexpr uint32_t kMinus150 = uint32_t(-150); // an LBA in the CD pre-gap

// Runs each sheet through PlanCueText against an image.bin of a chosen size. The last track's
// length follows from that size, so binBytes and the expected block counts must be changed
// together.
TEST_F(SourcePlanTest, CueSheetsBecomeTracks) {
    // Times are minutes:seconds:frames with 75 frames per second. 00:02:32 is 2 * 75 + 32 = block
    // 182, which is 150 after an INDEX 00 at block 32. In the PREGAP and POSTGAP case track 2 has
    // 150 generated blocks, 10 from the file and 5 generated, together 165. Three raw blocks end
    // at byte 7056, which is not a multiple of 512, so a following track with another block size
    // needs staging.
    const CueCase cases[] = {
        {"mode 1, 2048-byte blocks",
         "FILE \"image.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n",
         10 * 2048,
         {{1, 2048, 0, 0, 10, false}}},
        {"mode 1 raw",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         32 * 2352,
         {{1, 2352, 0, 0, 32, false}}},
        {"mode 2",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n",
         7 * 2336,
         {{1, 2336, 0, 0, 7, false}}},
        {"mode 2 raw",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
         3 * 2352,
         {{1, 2352, 0, 0, 3, false}}},
        {"audio",
         "FILE \"image.bin\" BINARY\r\nTRACK 01 AUDIO\r\nINDEX 01 00:00:00\r\n",
         5 * 2352,
         {{1, 2352, 0, 0, 5, true}}},
        {"raw with sub-channel",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2352 RW_RAW\nINDEX 01 00:00:00\n",
         4 * 2448,
         {{1, 2448, 0, 0, 4, false}}},
        // Track 2 starts at its INDEX 00: its pre-gap is in the file and recorded from it.
        {"INDEX 00 pre-gap in the file, and a block-size change",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nINDEX 00 00:00:32\nINDEX 01 00:02:32\n",
         32 * 2048 + 200 * 2352,
         {{1, 2048, 0, 0, 32, false}, {2, 2352, 32, 32 * 2048, 200, true, false, 150}}},
        // Track 1's index 1 is at LBA 0, its pre-gap in the 150 blocks before.
        {"PREGAP of the first track is generated before LBA 0",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nPREGAP 00:02:00\nINDEX 01 00:00:00\n",
         8 * 2048,
         {{1, 2048, 0, 0, 8, false}},
         150},
        {"INDEX 00 of the first track in the file",
         "FILE \"image.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n",
         160 * 2352,
         {{1, 2352, kMinus150, 0, 160, true, false, 150}}},
        {"a long first pre-gap moves index 1 past LBA 0",
         "FILE \"image.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:03:00\n",
         300 * 2352,
         {{1, 2352, kMinus150, 0, 300, true, false, 225}}},
        {"three tracks, raw then cooked",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 MODE1/2352\nINDEX 01 00:00:64\nTRACK 03 MODE1/2048\nINDEX 01 00:01:53\n",
         64 * 2352 + 64 * 2352 + 4 * 2048,
         {{1, 2352, 0, 0, 64, false},
          {2, 2352, 64, 64 * 2352, 64, false},
          {3, 2048, 128, 128 * 2352, 4, false}}},
        // Generated blocks lie in no file: the job reads them from a staged copy.
        {"PREGAP and POSTGAP of a later track",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
         "TRACK 02 MODE1/2048\nPREGAP 00:02:00\nINDEX 01 00:00:10\nPOSTGAP 00:00:05\n",
         20 * 2048,
         {{1, 2048, 0, 0, 10, false}, {2, 2048, 10, 10 * 2048, 165, false, false, 150}},
         0,
         "",
         true},
        {"several files, the second missing",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
         "FILE \"other.bin\" BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         20 * 2048,
         {},
         0,
         "other.bin"},
        {"missing file",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
         0,
         {},
         0,
         "cannot read the file"},
        {"not a CUE sheet",
         "this is not a cue sheet\n",
         2048,
         {},
         0,
         "disc.cue, line 1: \"this\" is not a command of a CUE sheet"},
        {"a track off the 512-byte grid",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 MODE1/2048\nINDEX 01 00:00:03\n",
         3 * 2352 + 2048,
         {{1, 2352, 0, 0, 3, false}, {2, 2048, 3, 7056, 1, false}},
         0,
         "",
         true},
        {"one run of raw blocks across tracks, off the grid but read as one",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
         "TRACK 02 AUDIO\nINDEX 00 00:00:03\nINDEX 01 00:00:05\n",
         8 * 2352,
         {{1, 2352, 0, 0, 3, false}, {2, 2352, 3, 7056, 5, true, false, 2}}},
        {"an audio file's short last block is padded",
         "FILE \"image.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         2 * 2352 + 100,
         {{1, 2352, 0, 0, 3, true}},
         0,
         "",
         true},
        {"last track not whole blocks",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
         2048 + 100,
         {},
         0,
         "not a whole number of 2048-byte blocks"},
        {"sub-channel on cooked blocks",
         "FILE \"image.bin\" BINARY\nTRACK 01 MODE1/2048 RW\nINDEX 01 00:00:00\n",
         2048,
         {},
         0,
         "sub-channel data goes only with raw 2352-byte blocks"},
    };
    // The cases share one directory, so each must set up image.bin afresh before it plans.
    for (const CueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the image of the case before would still be there, and the case with
        // binBytes 0 would find a file where it needs none. Removing a file that does not exist is
        // no error.
        fs::remove(dir_ / "image.bin");
        if (c.binBytes != 0)
            (void)file("image.bin", c.binBytes);
        // Stays empty when PlanCueText throws, because the assignment inside the lambda is then
        // never reached. That is how a refusal is told from a plan further down.
        std::optional<SourcePlan> plan;
        const std::string error =
            ErrorOf([&] { return plan = kilnar_cli::PlanCueText(c.sheet, dir_, "disc.cue"); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A refused case ends here: there is no plan to look into, and reading through the empty
        // optional would be undefined.
        if (*c.error != '\0') {
            EXPECT_FALSE(plan.has_value());
            continue;
        }
        // Fatal, since the lines after it dereference the plan. The message shows why a sheet that
        // should have been accepted was refused.
        ASSERT_TRUE(plan.has_value()) << error;
        EXPECT_EQ(plan->file, dir_ / "image.bin");
        ExpectTracks(plan->tracks, c.tracks, c.name);
        // Staging is expected when blocks are generated inside a later track, when a short audio
        // block is padded, or when a change of block size falls off the 512-byte grid. Tracks that
        // form one run of equal blocks do not need it, even if the second starts at byte 7056.
        EXPECT_EQ(kilnar_cli::NeedsStaging(*plan), c.staged);
        EXPECT_EQ(plan->pregap.blocks, c.pregapBlocks);
        // The pre-gap's other fields are compared only when there is one. It then takes the block
        // size of the track it precedes.
        if (c.pregapBlocks != 0) {
            EXPECT_EQ(plan->pregap.startLba, kMinus150);
            EXPECT_EQ(plan->pregap.blockSize, c.tracks[0].blockSize);
            EXPECT_EQ(plan->pregap.trackNumber, 1u);
        }
    }
}

// The refused sizes cover an empty file, one byte too many, and 2048 * 3 - 512 = 5632 bytes, which
// is eleven whole 512-byte units but not a whole number of 2048-byte blocks.
TEST_F(SourcePlanTest, AnIsoIsOneTrackOfWholeBlocks) {
    struct {
        uint64_t bytes;
        std::optional<uint32_t> blocks; // nullopt: refused
    } const cases[] = {{2048, 1},
                       {2048 * 1000, 1000},
                       {0, std::nullopt},
                       {2049, std::nullopt},
                       {2048 * 3 - 512, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const fs::path image = file("image.iso", c.bytes);
        std::optional<SourcePlan> plan;
        const std::string error = ErrorOf([&] { return plan = kilnar_cli::PlanIso(image); });
        if (!c.blocks) {
            // An empty image is expected to give this same message, although 0 divides by 2048: an
            // ISO needs at least one block.
            EXPECT_NE(error.find("not a whole number of 2048-byte blocks"), std::string::npos)
                << error;
            continue;
        }
        ASSERT_TRUE(plan) << error;
        ExpectTracks(plan->tracks, {{1, 2048, 0, 0, *c.blocks, false}}, "iso");
        EXPECT_EQ(plan->totalBytes(), c.bytes);
    }
    // For a file that does not exist the message has to name it; the wording around the name is
    // left open.
    EXPECT_NE(ErrorOf([&] { return kilnar_cli::PlanIso(dir_ / "absent.iso"); }).find("absent.iso"),
              std::string::npos);
}

// A table is taken as written: LBAs and offsets are not recomputed, so the hole between track 1,
// ending at LBA 9, and track 2 at LBA 20 stays. Comments, blank lines and leading spaces are
// skipped.
TEST_F(SourcePlanTest, TrackTablesSayWhereEveryTrackGoes) {
    // The size sets the limit for the refusals below: 65536 bytes hold exactly 32 blocks of 2048,
    // so the row asking for 33 is the smallest that runs past the end.
    const fs::path source = file("tracks.bin", 64 * 1024);
    const auto plan = kilnar_cli::PlanTrackTable("# number size lba offset blocks\n"
                                                 "1 2048 0 0 10\n"
                                                 "\n"
                                                 "  2 2352 20 20480 4   # after a gap\n",
                                                 source);
    ExpectTracks(plan.tracks, {{1, 2048, 0, 0, 10, false}, {2, 2352, 20, 20480, 4, false}},
                 "table");

    const struct {
        const char* table;
        const char* error;
    } refused[] = {
        {"1 2048 0 0\n", "line 1: expected five numbers"},
        {"1 2048 0 0 1 9\n", "line 1: expected five numbers"},
        {"# nothing\n\n", "has no tracks"},
        {"1 2048 0 0 1\n2 2000 1 2048 1\n", "line 2: block size 2000"},
        {"1 2048 0 0 33\n", "runs past the end"},
        {"0 2048 0 0 1\n", "track numbers run from 1 to 99"},
        {"1 2048 0 0 0\n", "at least one block"},
        {"x 2048 0 0 1\n", "expected five numbers"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.table);
        const std::string error =
            ErrorOf([&] { return kilnar_cli::PlanTrackTable(c.table, source); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The same call treats the two kinds of plan differently: an image has no address of its own and
// is shifted behind the pre-gap, while a table's addresses were chosen by the user and stay.
TEST_F(SourcePlanTest, CommandLinePregapPutsAnImageAfterItButLeavesATable) {
    SourcePlan iso = kilnar_cli::PlanIso(file("image.iso", 4 * 2048));
    // The settings are blocks, start LBA, block size, track number and headers. Those left unset
    // are filled in from the plan, here 2048 bytes and track 1. The image moves from LBA 0 to 150,
    // and the total becomes 150 + 4 = 154 blocks.
    kilnar_cli::ApplyPregap(iso, {150, std::nullopt, std::nullopt, std::nullopt, true});
    EXPECT_EQ(iso.tracks[0].startLba, 150u);
    EXPECT_EQ(iso.pregap.blockSize, 2048u);
    EXPECT_EQ(iso.pregap.trackNumber, 1u);
    EXPECT_TRUE(iso.pregap.headers);
    EXPECT_EQ(iso.totalBlocks(), 154u);

    // Reads the image.iso made above, whose 8192 bytes are just the four blocks that the table
    // asks for.
    SourcePlan table = kilnar_cli::PlanTrackTable("3 2048 300 0 4\n", dir_ / "image.iso");
    // With every setting given, nothing is derived from the track. The pre-gap covers LBA 150 to
    // 299 and so ends right before the track at 300.
    kilnar_cli::ApplyPregap(table, {150, 150, 2352, 3, false});
    EXPECT_EQ(table.tracks[0].startLba, 300u);
    EXPECT_EQ(table.pregap.blockSize, 2352u);
    EXPECT_EQ(table.pregap.startLba, 150u);
}

// FitToNextWritable may only lengthen the pre-gap downwards, by at most 150 blocks. It returns
// whether it changed the plan; when it returns false, the pre-gap and first block must be as
// before.
TEST_F(SourcePlanTest, APlanReachesDownToTheNextWritableAddressWithoutMovingItsTracks) {
    constexpr uint32_t kNoPregap = 0;
    const struct {
        const char* name;
        uint32_t pregapBlocks; // the plan's own, at LBA 0, before a track at that LBA
        // Signed and wider than the plan's own LBA fields, so that -150 can be written as it is
        // and compared with what FirstBlockOf returns.
        int64_t nextWritable;
        bool fitted;
        uint32_t blocksAfter;
        // In the CUE PREGAP case the gap covers LBA 0 to 74 before a track at 75. Reaching down to
        // -150 adds 150 blocks, so 225 blocks run from -150 to 74 and still meet the track.
        int64_t firstBlockAfter;
    } cases[] = {
        {"image on a blank CD", kNoPregap, -150, true, 150, -150},
        {"CUE PREGAP on a blank CD", 75, -150, true, 225, -150},
        {"DVD writable from 0", kNoPregap, 0, false, 0, 0},
        {"disc already written past the plan", kNoPregap, 4000, false, 0, 0},
        {"gap longer than a pre-gap", kNoPregap, -151, false, 0, 0},
        {"pre-gap already at the address", 75, 0, false, 75, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePlan plan = kilnar_cli::PlanTrackTable("1 2352 0 0 4\n", file("image.bin", 4 * 2352));
        if (c.pregapBlocks != kNoPregap) {
            // The block size and headers differ on purpose from what a new pre-gap gets (2352 and
            // no headers), so the checks below can tell a grown pre-gap from a replaced one.
            plan.pregap = {c.pregapBlocks, 0, 2048, 1, true};
            // The track has to start where the pre-gap ends; otherwise the plan would overlap
            // itself before the call under test.
            plan.tracks[0].startLba = c.pregapBlocks;
        }
        // Taken before the call, which changes the plan in place, to show afterwards that the
        // track did not move.
        const uint32_t trackLba = plan.tracks[0].startLba;
        EXPECT_EQ(kilnar_cli::FitToNextWritable(plan, c.nextWritable), c.fitted);
        EXPECT_EQ(plan.pregap.blocks, c.blocksAfter);
        EXPECT_EQ(kilnar_cli::FirstBlockOf(plan), c.firstBlockAfter);
        EXPECT_EQ(plan.tracks[0].startLba, trackLba);
        if (c.fitted && c.pregapBlocks == kNoPregap) {
            // A new pre-gap is of the first track's blocks and carries no headers.
            EXPECT_EQ(plan.pregap.blockSize, 2352u);
            EXPECT_EQ(plan.pregap.trackNumber, 1u);
            EXPECT_FALSE(plan.pregap.headers);
        } else if (c.pregapBlocks != kNoPregap) {
            // The plan's own keeps its settings and only grows.
            EXPECT_EQ(plan.pregap.blockSize, 2048u);
            EXPECT_TRUE(plan.pregap.headers);
        }
        EXPECT_EQ(plan.totalBlocks(), plan.pregap.blocks + 4u);
    }
}

// A new session on an appendable disc: the whole plan moves to the next writable address, its
// pre-gap and the distances between its tracks kept.
TEST_F(SourcePlanTest, APlanMovesWholeToTheNextWritableAddressOfAnAppendableDisc) {
    // The plan covers LBA 100 to 123: pre-gap at 100, track 1 at 110, track 2 at 120. Moving it to
    // 4000 adds 3900 to each address, giving 4010 and 4020. An address at or below the plan's
    // start moves nothing and returns false.
    const struct {
        const char* name;
        int64_t nextWritable;
        bool moved;
        int64_t firstBlockAfter;
    } cases[] = {
        {"second DVD session", 4000, true, 4000},
        {"second CD session", 11'464, true, 11'464},
        {"address at the plan's start", 100, false, 100},
        {"address before the plan", 50, false, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourcePlan plan = kilnar_cli::PlanTrackTable("1 2048 110 0 4\n2 2048 120 8192 4\n",
                                                     file("image.bin", 8 * 2048));
        plan.pregap = {10, 100, 2048, 1, false};
        EXPECT_EQ(kilnar_cli::MoveToNextWritable(plan, c.nextWritable), c.moved);
        EXPECT_EQ(kilnar_cli::FirstBlockOf(plan), c.firstBlockAfter);
        EXPECT_EQ(plan.tracks[0].startLba, uint32_t(c.firstBlockAfter + 10));
        EXPECT_EQ(plan.tracks[1].startLba, uint32_t(c.firstBlockAfter + 20));
        // Only addresses on the disc shift; where a track is read from in the source file must
        // not.
        EXPECT_EQ(plan.tracks[1].fileOffset, 8192u);
    }
}

// A new session's tracks follow the disc's last track, the pre-gap with the track it precedes;
// no more than 99 tracks fit on a disc.
TEST_F(SourcePlanTest, ANewSessionsTracksAreNumberedAfterTheDiscsLastTrack) {
    // With two tracks, a first number of 98 just fits as 98 and 99, while 99 would need a track
    // 100 and is refused.
    const struct {
        uint32_t first;
        std::vector<uint32_t> numbers; // empty: refused
    } cases[] = {{1, {1, 2}}, {3, {3, 4}}, {98, {98, 99}}, {99, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SourcePlan plan = kilnar_cli::PlanTrackTable("1 2048 10 0 4\n2 2048 14 8192 4\n",
                                                     file("image.bin", 8 * 2048));
        plan.pregap = {10, 0, 2048, 1, false};
        if (c.numbers.empty()) {
            EXPECT_THROW(kilnar_cli::NumberTracksFrom(plan, c.first), kilnar_cli::PlanError);
            continue;
        }
        kilnar_cli::NumberTracksFrom(plan, c.first);
        EXPECT_EQ(plan.tracks[0].number, c.numbers[0]);
        EXPECT_EQ(plan.tracks[1].number, c.numbers[1]);
        // The pre-gap stores its track's number separately, so renumbering has to update it along
        // with the tracks.
        EXPECT_EQ(plan.pregap.trackNumber, c.numbers[0]);
    }
}

TEST_F(SourcePlanTest, HostFilesBecomeObjectNamesUnderTheirVolume) {
    const fs::path image = file("srv/images/dir/disc.iso", 2048);
    (void)file("srv/images2/other.iso", 2048);
    // The image lies under both D and E. E must win as the deeper root although D comes first, so
    // the order of the list does not decide. E's trailing slash checks that the root is cut off
    // cleanly, without a doubled or lost backslash.
    const std::vector<kilnar::VolumeInfo> volumes = {
        {'D', (dir_ / "srv").string()},
        {'E', (dir_ / "srv/images").string() + "/"},
        {'F', (dir_ / "elsewhere").string()},
    };
    EXPECT_EQ(kilnar_cli::ObjectNameFor(image, volumes), "\\??\\E:\\dir\\disc.iso");
    // A relative path and a dot-dot are the same file.
    const fs::path cwd = fs::current_path();
    // Relative names resolve against the working directory, which belongs to the whole process. It
    // is put back further down, before the checks on the message and before TearDown deletes this
    // directory.
    fs::current_path(dir_ / "srv/images2");
    EXPECT_EQ(kilnar_cli::ObjectNameFor("../images/dir/./disc.iso", volumes),
              "\\??\\E:\\dir\\disc.iso");
    // "images" does not hold "images2" just because its name starts the same way.
    const std::string notUnder = ErrorOf([&] {
        // D is left out because srv does hold images2, and the name would then be found.
        return kilnar_cli::ObjectNameFor("other.iso", {volumes[1], volumes[2]});
    });
    fs::current_path(cwd);
    // The message shows the absolute path although the file was given as a relative name, and
    // lists each volume's root as it was passed in, slash included.
    EXPECT_NE(notUnder.find((dir_ / "srv/images2/other.iso").string() +
                            " is not under any volume of the host; volumes: E=" +
                            (dir_ / "srv/images").string() + "/, F="),
              std::string::npos)
        << notUnder;
    EXPECT_NE(ErrorOf([&] { return kilnar_cli::ObjectNameFor(image, {}); }).find("volumes: none"),
              std::string::npos);
}

TEST_F(SourcePlanTest, JobRecordsCarryThePlanOrRefuseWhatTheirRequestCannotHold) {
    SourcePlan plan = kilnar_cli::PlanTrackTable("1 2048 0 0 4\n2 2352 4 8192 2\n",
                                                 file("image.bin", 8192 + 2 * 2352));
    // The plan comes from a table, so its tracks keep their addresses: track 2 is still expected
    // at block 4 below. The pre-gap's block size is unset and is taken from track 1.
    kilnar_cli::ApplyPregap(plan, {150, std::nullopt, std::nullopt, std::nullopt, false});
    kilnar_cli::JobOptions options;
    options.writeType = 2;
    options.refillPercent = 80;
    options.checksumOnly = true;
    // BuildJobRecord returns a variant, and std::get throws if it holds another record. This line
    // therefore also checks that options without a kind produce the ex2 request.
    const auto ex2 = std::get<RECORD_DISC_EX2_REQUEST>(
        kilnar_cli::BuildJobRecord(plan, "\\??\\S:\\image.bin", options));
    EXPECT_STREQ(ex2.fileName, "\\??\\S:\\image.bin");
    EXPECT_EQ(ex2.numTracks, 2u);
    EXPECT_EQ(ex2.tracks[1].hdStartBlock, 16u); // 8192 bytes in 512-byte units
    EXPECT_EQ(ex2.tracks[1].startBlock, 4u);
    EXPECT_EQ(ex2.tracks[1].nBlocks, 2u);
    EXPECT_EQ(ex2.tracks[1].blockSize, 2352u);
    EXPECT_NE(ex2.tracks[1].dataType, ex2.tracks[0].dataType); // the block size changes
    EXPECT_EQ(ex2.pregapBlocks, 150u);
    EXPECT_EQ(ex2.pregapBlockSize, 2048u);
    EXPECT_EQ(ex2.jobOptions, 2u);
    EXPECT_EQ(ex2.refillPercent, 80u);
    EXPECT_EQ(ex2.bChecksumOnly, 1);
    EXPECT_EQ(ex2.bBuffered, 1) << "through the page cache unless asked otherwise";

    // Reads past the page cache reach the requests that carry the choice; ex has no field for it.
    const SourcePlan single = kilnar_cli::PlanTrackTable("1 2048 0 0 4\n", file("one.bin", 8192));
    // Used with the one-track plan, since an ex request carries one track: its refusal below is
    // then about the unbuffered option and not about the number of tracks.
    kilnar_cli::JobOptions unbuffered;
    unbuffered.unbuffered = true;
    unbuffered.kind = kilnar_cli::RequestKind::Disc;
    EXPECT_EQ(std::get<RECORD_DISC_REQUEST>(
                  kilnar_cli::BuildJobRecord(single, "\\??\\S:\\one.bin", unbuffered))
                  .bBuffered,
              0);
    unbuffered.kind = kilnar_cli::RequestKind::Ex2;
    EXPECT_EQ(std::get<RECORD_DISC_EX2_REQUEST>(
                  kilnar_cli::BuildJobRecord(single, "\\??\\S:\\one.bin", unbuffered))
                  .bBuffered,
              0);
    unbuffered.kind = kilnar_cli::RequestKind::Ex;
    const std::string exError = ErrorOf(
        [&] { return kilnar_cli::BuildJobRecord(single, "\\??\\S:\\one.bin", unbuffered); });
    EXPECT_NE(exError.find("--unbuffered"), std::string::npos) << exError;

    // These rows use the two-track plan from the top of the test. The long object name has 36
    // characters, while the 32-byte field holds 31 and a terminating zero.
    const struct {
        const char* name;
        kilnar_cli::RequestKind kind;
        uint32_t offset;
        const char* objectName;
        const char* error;
    } refused[] = {
        {"ex with two tracks", kilnar_cli::RequestKind::Ex, 0, "\\??\\S:\\a", "carries one track"},
        {"offset without ex", kilnar_cli::RequestKind::Ex2, 512, "\\??\\S:\\a", "--offset"},
        {"a name beyond disc's 32 bytes", kilnar_cli::RequestKind::Disc, 0,
         "\\??\\S:\\images\\a\\rather\\long\\name.bin", "holds 31"},
    };
    options.checksumOnly = false;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Kind and offset are both set in each round, so nothing carries over from the row before
        // in the shared options.
        options.kind = c.kind;
        options.fileOffset = c.offset;
        const std::string error =
            ErrorOf([&] { return kilnar_cli::BuildJobRecord(plan, c.objectName, options); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

} // namespace
} // namespace kilnar_test

namespace kilnar_test {
namespace {

// What a CUE sheet cannot mean is refused with its line and the reason.
TEST_F(SourcePlanTest, CueSheetRefusalsNameTheLineAndTheReason) {
    const char* head = "FILE \"image.bin\" BINARY\n";
    // A frame count runs from 0 to 74, hence 00:00:75 is no time. The image holds 20 audio blocks,
    // 47040 bytes: an index at 00:00:30 would start at 30 * 2352 = 70560, past its end, and one at
    // 01:00:00 is block 4500.
    const struct {
        const char* sheet; // after a FILE line, unless it starts with its own
        const char* error;
    } cases[] = {
        {"TRACK 01 AUDIO\n", "line 2: track 1 has no INDEX 01"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 01 00:00:10\n",
         "line 4: track 3 follows track 1"},
        {"TRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 02 00:00:10\n",
         "line 4: INDEX 02 follows INDEX 0"},
        {"TRACK 01 AUDIO\nINDEX 02 00:00:00\n", "line 3: a track's first index is 00 or 01"},
        {"TRACK 01 AUDIO\nINDEX 01 00:61:00\n", "line 3: \"00:61:00\" is no time"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:75\n", "line 3: \"00:00:75\" is no time"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:10\nINDEX 02 00:00:10\n",
         "line 4: INDEX 02 does not start after the index before it"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         "line 5: track 2 does not start after the last index of track 1"},
        {"TRACK 01 AUDIO\nPREGAP 00:02:00\nINDEX 00 00:00:00\nINDEX 01 00:00:10\n",
         "line 4: INDEX 00 in a track with a PREGAP"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nPREGAP 00:02:00\n",
         "line 4: PREGAP goes once in a track, before its first INDEX"},
        {"TRACK 01 AUDIO\nPOSTGAP 00:02:00\nINDEX 01 00:00:00\n",
         "line 3: POSTGAP goes once in a track, after its INDEX 01"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nFLAGS DCP\n",
         "line 4: FLAGS goes inside a TRACK, before its first INDEX"},
        {"TRACK 01 AUDIO\nFLAGS LOUD\nINDEX 01 00:00:00\n", "line 3: \"LOUD\" is not a flag"},
        {"TRACK 01 AUDIO\nISRC US-ABC-99-00001\nINDEX 01 00:00:00\n",
         "line 3: \"US-ABC-99-00001\" is no ISRC"},
        {"CATALOG 12345\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "line 2: the catalogue number \"12345\" is not 13 digits"},
        {"TRACK 01 AUDIO\nCATALOG 1234567890123\nINDEX 01 00:00:00\n",
         "line 3: CATALOG goes once, before the first TRACK"},
        {"TRACK 01 CDG\nINDEX 01 00:00:00\n", "line 2: tracks of mode CDG do not record"},
        {"TRACK 01 MODE3/2352\nINDEX 01 00:00:00\n", "line 2: \"MODE3/2352\" is not a track mode"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nREM SESSION 02\n",
         "line 4: the sheet goes on with session 2"},
        {"TRACK 01 AUDIO\nTITLE \"unterminated\nINDEX 01 00:00:00\n",
         "line 3: a quoted text has no closing quote"},
        {"TRACK 01 AUDIO\nTITLE one\nTITLE two\nINDEX 01 00:00:00\n",
         "line 4: TITLE is given twice for the track"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\nPREGAP 00:02:00\nINDEX 01 "
         "00:00:10\n",
         "line 5: a generated gap of a raw data track"},
        {"TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nPOSTGAP 00:00:10\n",
         "line 4: a generated gap of a raw data track"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nBOGUS\n",
         "line 4: \"BOGUS\" is not a command of a CUE sheet"},
        {"!TRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: TRACK before any FILE"},
        {"!FILE \"a.mp3\" MP3\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "line 1: FILE of type MP3: a job records BINARY, MOTOROLA and WAVE files"},
        {"!FILE \"image.bin\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "image.bin: not a RIFF/WAVE file"},
        {"!FILE \"image.bin\" MOTOROLA\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
         "line 2: a data track in a MOTOROLA file"},
        {"!CDTEXTFILE \"image.bin\"\nFILE \"image.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 "
         "00:00:00\n",
         "line 1: CD-TEXT file"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 01:00:00\n",
         "line 2: track 1 runs past the end of image.bin"},
        {"TRACK 01 AUDIO\nINDEX 01 00:00:30\n",
         "line 2: track 1 starts at byte 70560 of image.bin, past its end"},
    };
    (void)file("image.bin", 20 * 2352);
    // The image is made once, ahead of the loop, because the cases differ in their sheets and not
    // in the file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet);
        // A leading '!' marks a sheet that brings its own first line. The mark is dropped and no
        // FILE line is put in front, so the line numbers in those cases count from the sheet's own
        // text.
        const std::string sheet =
            c.sheet[0] == '!' ? std::string(c.sheet + 1) : std::string(head) + c.sheet;
        // The sheet is passed as text; "disc.cue" serves as the name in messages, and dir_ is
        // where its FILE names are looked up.
        const std::string error =
            ErrorOf([&] { return kilnar_cli::PlanCueText(sheet, dir_, "disc.cue"); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // It names the sheet, or the file it cannot take.
        EXPECT_TRUE(error.find("disc.cue") != std::string::npos ||
                    error.find("image.bin") != std::string::npos)
            << error;
    }
}

} // namespace
} // namespace kilnar_test
