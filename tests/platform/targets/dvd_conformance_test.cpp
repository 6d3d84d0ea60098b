// The DVD kinds recorded in sequence, and BD-R: every command against every medium state with
// the exact sense the recorder answers, then what the answers say about addressing in ECC
// blocks (BD: clusters) and the disc's capacity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

// Builds emulated recorders, sends them raw command blocks and holds the senses and returned bytes
// against tables. MakeDvd brings a fresh recorder to one State, and the conformance test runs
// every row of kCases in all four, so the order of State is also the column order of the expected
// senses, with kStates as their count. The addressing and capacity tests start from blank discs
// instead and read track and disc information back, to see how a flush or a close rounds up to the
// recording unit. A recorder has its power-on attention taken before the first command under test.
enum State { NoMedium, Blank, Appendable, Closed, kStates };
const char* const kStateNames[] = {"no medium", "blank", "appendable", "closed"};
constexpr SenseCode kGood = sense::kNoSense;
// Values for the function byte of Close. DVD+R and BD-R have finalize functions of their own; for
// the other kinds MakeDvd closes the session, which must leave the disc closed just the same.
constexpr uint8_t kCloseTrack = 1, kCloseSession = 2, kFinalizeDvdPlusR = 5, kFinalizeBdR = 6;

// The function goes in byte 2 and the track number big-endian in bytes 4 and 5. Closing a session
// or finalizing names no track, so those calls leave the number at 0.
Answer Close(EmulatedRecorder& r, uint8_t function, uint16_t number = 0) {
    return Execute(r, {0x5B, 0, function, 0, uint8_t(number >> 8), uint8_t(number), 0, 0, 0, 0});
}

// Appendable: track 1 of 17 blocks closed (so padded to 32, two ECC blocks or one cluster),
// track 2 open with 5 blocks at 32. Closed: track 1 closed and the disc finalized (on DVD+R
// and BD-R with their finalize functions, else with a session close).
std::unique_ptr<EmulatedRecorder> MakeDvd(MediumKind kind, State state) {
    RecorderConfig config;
    // Without a medium the kind is ignored, so that column gives the same recorder for every kind.
    config.medium = state == NoMedium ? MediumKind::None : kind;
    auto r = std::make_unique<EmulatedRecorder>(config);
    // A pending power-on attention would otherwise be reported to the next command in place of the
    // answer being tested.
    TakePowerOnAttention(*r);
    if (state == Appendable || state == Closed) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning the recorder cannot do. A setup step that fails is reported and the building
        // goes on.
        EXPECT_TRUE(Out(*r, Write10(0, 17), Pattern(0, 17, 2048)).good());
        EXPECT_TRUE(Close(*r, kCloseTrack, 1).good());
    }
    if (state == Appendable) {
        // Blocks 32 to 36 are recorded and the track stays open, so 37 is the one address at which
        // a WRITE may go on; the row WriteContinuingTrack2 relies on it.
        EXPECT_TRUE(Out(*r, Write10(32, 5), Pattern(32, 5, 2048)).good());
    }
    if (state == Closed) {
        const bool plus = kind == MediumKind::DvdPlusR || kind == MediumKind::DvdPlusRDl;
        if (plus || kind == MediumKind::BdR) {
            EXPECT_TRUE(Close(*r, plus ? kFinalizeDvdPlusR : kFinalizeBdR).good());
        } else {
            EXPECT_TRUE(Close(*r, kCloseSession).good());
        }
        // Checks the result of whichever close was used, so a kind that took the wrong function
        // fails here and not later as a puzzling sense in some row.
        EXPECT_EQ(r->state().discStatus, targets::DiscStatus::Closed);
    }
    return r;
}

// Unlike the 10-byte READ this carries a 32-bit count, which the row with 0xFFFFFFFF blocks needs.
std::vector<uint8_t> Read12(int64_t lba, uint32_t count) {
    // Goes through int32_t so that the negative addresses of a CD become two's complement: -150 is
    // sent as FF FF FF 6A.
    const uint32_t a = uint32_t(int32_t(lba));
    return {0xA8,
            0,
            uint8_t(a >> 24),
            uint8_t(a >> 16),
            uint8_t(a >> 8),
            uint8_t(a),
            uint8_t(count >> 24),
            uint8_t(count >> 16),
            uint8_t(count >> 8),
            uint8_t(count),
            0,
            0};
}

// The default length of 2052 holds a 4-byte header and 2048 bytes of structure. The layer sits in
// byte 6 and the format in byte 7.
std::vector<uint8_t> ReadDvdStructure(uint8_t format, uint8_t layer = 0, uint16_t length = 2052) {
    return {0xAD, 0, 0, 0, 0, 0, layer, format, uint8_t(length >> 8), uint8_t(length), 0, 0};
}

struct CommandCase {
    const char* name;
    std::vector<uint8_t> cdb;
    scsiport::DataDirection direction;
    std::vector<uint8_t> data; // data-out bytes, or the size of the data-in buffer
    // Indexed by State, so a new state needs a new column in every row and in both override arrays
    // below.
    SenseCode expected[kStates];
    // What a BD-R answers instead, where it differs: it has no DVD structure.
    std::optional<std::array<SenseCode, kStates>> onBd = std::nullopt;
    // What a dual-layer disc answers instead: it has a layer 1.
    std::optional<std::array<SenseCode, kStates>> onDualLayer = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing row in place
// of its raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

using D = scsiport::DataDirection;
// For data-in rows only the size of these buffers counts. kBlock serves both ways: as one block of
// zeros to write and as room for one block to read.
const std::vector<uint8_t> kIn256(256);
const std::vector<uint8_t> kIn4k(4096);
const std::vector<uint8_t> kBlock(2048);
constexpr SenseCode k3A = sense::kMediumNotPresent;
constexpr SenseCode k24 = sense::kInvalidFieldInCdb;
constexpr SenseCode k2102 = sense::kInvalidAddressForWrite;
constexpr SenseCode k2100 = sense::kLbaOutOfRange;
constexpr SenseCode k2C = sense::kCommandSequenceError;
constexpr SenseCode k20 = sense::kInvalidOpcode;
constexpr SenseCode k3002 = sense::kIncompatibleMedium;
// With a disc loaded a BD-R refuses these formats as an incompatible medium, but an empty drive
// still says that the medium is missing. Rows without this override, such as the format list 0xFF,
// expect the same answer from a BD-R as from a DVD.
constexpr std::array<SenseCode, kStates> kNoDvdStructure = {k3A, k3002, k3002, k3002};

// Addresses follow the layout of MakeDvd: 17 to 31 are the pad of track 1, 32 to 36 the data of
// track 2, and 64 lies past everything recorded. So block 20 reads well once track 1 is closed but
// can't be written, and a WRITE at 0 is taken only on a blank disc. The rows that close a track
// name track 2, which is open only in the appendable state, or track 7, which does not exist.
const CommandCase kCases[] = {
    {"TestUnitReady", {0x00, 0, 0, 0, 0, 0}, D::None, {}, {k3A, kGood, kGood, kGood}},
    {"InquiryDeviceIdentification",
     {0x12, 1, 0x83, 0, 255, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"InquiryUnknownPage", {0x12, 1, 0x81, 0, 255, 0}, D::In, kIn256, {k24, k24, k24, k24}},
    {"ModeSenseErrorRecovery",
     {0x5A, 0, 0x01, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"ModeSensePowerCondition",
     {0x5A, 0, 0x1A, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"ModeSenseAllPages",
     {0x5A, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"GetConfigurationMorphing",
     WithAllocation({0x46, 2, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"EventStatusPolled",
     WithAllocation({0x4A, 1, 0, 0, 0x12, 0, 0, 0, 0, 0}, 8),
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"EventStatusAsynchronous",
     WithAllocation({0x4A, 0, 0, 0, 0x12, 0, 0, 0, 0, 0}, 8),
     D::In,
     kIn256,
     {k24, k24, k24, k24}},
    {"ReadCapacity",
     {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     D::In,
     std::vector<uint8_t>(8),
     {k3A, kGood, kGood, kGood}},
    {"Read12FirstBlock", Read12(0, 1), D::In, kBlock, {k3A, k2100, kGood, kGood}},
    {"Read12PaddedBlock", Read12(20, 1), D::In, kBlock, {k3A, k2100, kGood, kGood}},
    {"Read12PastRecorded", Read12(64, 1), D::In, kBlock, {k3A, k2100, k2100, k2100}},
    {"Read12HugeCount", Read12(0, 0xFFFFFFFF), D::In, kBlock, {k3A, k2100, k2100, k2100}},
    {"ReadDvdStructurePhysical",
     ReadDvdStructure(0x00),
     D::In,
     kIn4k,
     {k3A, kGood, kGood, kGood},
     kNoDvdStructure},
    {"ReadDvdStructureList", ReadDvdStructure(0xFF), D::In, kIn256, {k3A, kGood, kGood, kGood}},
    {"ReadDvdStructureLayer1",
     ReadDvdStructure(0x00, 1),
     D::In,
     kIn4k,
     {k3A, k24, k24, k24},
     kNoDvdStructure,
     std::array<SenseCode, kStates>{k3A, kGood, kGood, kGood}},
    {"ReadDvdStructureCopyright", ReadDvdStructure(0x01), D::In, kIn256, {k3A, k24, k24, k24}},
    {"WriteAtTrack1End", Write10(17, 1), D::Out, kBlock, {k3A, k2102, k2102, k2102}},
    {"WriteInsideThePad", Write10(20, 1), D::Out, kBlock, {k3A, k2102, k2102, k2102}},
    {"WriteContinuingTrack2", Write10(37, 1), D::Out, kBlock, {k3A, k2102, kGood, k2102}},
    {"WriteAtStart", Write10(0, 1), D::Out, kBlock, {k3A, kGood, k2102, k2102}},
    {"SynchronizeCache",
     {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     D::None,
     {},
     {k3A, kGood, kGood, kGood}},
    {"ReadDiscInformation",
     WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34),
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadTrackInformationInvisible",
     WithAllocation({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0}, 48),
     D::In,
     kIn256,
     {k3A, kGood, kGood, k24}},
    {"ReadToc",
     WithAllocation({0x43, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, kGood, kGood}},
    {"SendCueSheet", {0x5D, 0, 0, 0, 0, 0, 0, 0, 0, 0}, D::Out, {}, {k3A, k20, k20, k20}},
    {"CloseTrack2", {0x5B, 0, 1, 0, 0, 2, 0, 0, 0, 0}, D::None, {}, {k3A, k2C, kGood, k2C}},
    {"CloseWrongTrack", {0x5B, 0, 1, 0, 0, 7, 0, 0, 0, 0}, D::None, {}, {k3A, k2C, k24, k2C}},
};

class DvdConformanceTest : public ::testing::TestWithParam<std::tuple<MediumKind, CommandCase>> {};

TEST_P(DvdConformanceTest, AnswersInEveryMediumState) {
    const auto& [kind, c] = GetParam();
    for (int state = 0; state < kStates; ++state) {
        SCOPED_TRACE(kStateNames[state]);
        // A new recorder for each state, because rows that write or close change the disc and
        // would spoil the next column.
        auto recorder = MakeDvd(kind, State(state));
        const Answer a = Execute(*recorder, c.cdb, c.direction, c.data);
        const bool dualLayer = kind == MediumKind::DvdPlusRDl || kind == MediumKind::DvdMinusRDl;
        // A BD-R override comes first, then a dual-layer one, then the common column. For
        // ReadDvdStructureLayer1 on a blank disc that gives k3002 on BdR, kGood on DvdPlusRDl and
        // k24 on DvdPlusR.
        const SenseCode expected = kind == MediumKind::BdR && c.onBd ? (*c.onBd)[state]
                                   : dualLayer && c.onDualLayer      ? (*c.onDualLayer)[state]
                                                                     : c.expected[state];
        EXPECT_EQ(a.sense(), expected);
        // The status is checked as well as the sense, so that a refusal must arrive as a CHECK
        // CONDITION and a success as a good status.
        if (expected == kGood) {
            EXPECT_TRUE(a.good());
        } else {
            EXPECT_EQ(a.outcome.status, 2); // CHECK CONDITION
        }
    }
}

struct SequentialMedium {
    MediumKind kind;
    const char* name;
};
// Supplies both the kinds to test and the names they get in the test list, so a kind added here is
// run against every command.
constexpr SequentialMedium kSequentialMedia[] = {
    {MediumKind::DvdMinusR, "DvdMinusR"},     {MediumKind::DvdPlusR, "DvdPlusR"},
    {MediumKind::DvdMinusRw, "DvdMinusRw"},   {MediumKind::DvdPlusRDl, "DvdPlusRDl"},
    {MediumKind::DvdMinusRDl, "DvdMinusRDl"}, {MediumKind::BdR, "BdR"},
};

std::vector<MediumKind> SequentialKinds() {
    std::vector<MediumKind> kinds;
    for (const auto& m : kSequentialMedia)
        kinds.push_back(m.kind);
    return kinds;
}

// Crosses every kind with every row. GoogleTest wants unique names of letters, digits and
// underscores, so the row names must stay unique and free of spaces; a result is DvdPlusR_ReadToc.
INSTANTIATE_TEST_SUITE_P(Commands, DvdConformanceTest,
                         ::testing::Combine(::testing::ValuesIn(SequentialKinds()),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             // Stays empty only for a kind absent from kSequentialMedia, which
                             // can't happen while the kinds are taken from that table.
                             std::string kind;
                             for (const auto& m : kSequentialMedia)
                                 if (m.kind == std::get<0>(info.param))
                                     kind = m.name;
                             return kind + "_" + std::get<1>(info.param).name;
                         });

// What the drive reports as the next writable address of the open or invisible track.
int64_t NextWritable(EmulatedRecorder& r) {
    const Answer a = In(r, WithAllocation({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0}, 48), 48);
    EXPECT_TRUE(a.good());
    // The address in bytes 12 to 15 means something only while this bit is set, so it is checked
    // before the address is used.
    EXPECT_TRUE(a.data.at(7) & 0x01) << "NWA valid";
    // The cast to int32_t restores the sign before widening; without it a CD address below zero
    // would come out as a large positive number.
    return int32_t(Be32(a.data, 12));
}

// Takes the start address from bytes 8 to 11, signed for the same reason as in NextWritable.
int64_t TrackStart(EmulatedRecorder& r, uint8_t track) {
    const Answer a = In(r, WithAllocation({0x52, 1, 0, 0, 0, track, 0, 0, 0, 0}, 48), 48);
    EXPECT_TRUE(a.good());
    return int32_t(Be32(a.data, 8));
}

struct AddressingCase {
    MediumKind kind;
    int64_t start;   // the first writable block
    uint16_t blocks; // written, then flushed
    int64_t nextAfterFlush;
    int64_t nextTrackAfterClose; // after one more block and a close of the track
};

class AddressingTest : public ::testing::TestWithParam<AddressingCase> {};

// Walks one track through write, flush, one more block and close, asking for the next writable
// address after each stage. The figures for 17 blocks on a DVD are 17, 32 and 48.
TEST_P(AddressingTest, FlushAndClosePadToTheRecordingUnit) {
    const AddressingCase& c = GetParam();
    RecorderConfig config;
    config.medium = c.kind;
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    ASSERT_TRUE(Out(r, Write10(c.start, c.blocks), Pattern(c.start, c.blocks, 2048)).good());
    EXPECT_EQ(NextWritable(r), c.start + c.blocks) << "nothing is padded before a flush";
    ASSERT_TRUE(Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(NextWritable(r), c.nextAfterFlush);
    // Skipped where the data already ends on a unit, as with 16 blocks on a DVD, and for CDs,
    // where the flush pads nothing.
    if (c.nextAfterFlush != c.start + c.blocks) {
        EXPECT_EQ(Out(r, Write10(c.start + c.blocks, 1), Pattern(0, 1, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        // The pad reads back as zero blocks.
        const Answer pad = In(r, Read12(c.start + c.blocks, 1), 2048);
        ASSERT_TRUE(pad.good());
        EXPECT_EQ(pad.data, std::vector<uint8_t>(2048, 0));
    }
    // One block past the flushed end makes the last unit incomplete again, so the close has
    // something to pad.
    ASSERT_TRUE(Out(r, Write10(c.nextAfterFlush, 1), Pattern(c.nextAfterFlush, 1, 2048)).good());
    ASSERT_TRUE(Close(r, kCloseTrack, 1).good());
    // With track 1 closed this is the address of the invisible track, which must also be where
    // track 2 starts and what the recorder's own state says.
    EXPECT_EQ(NextWritable(r), c.nextTrackAfterClose);
    EXPECT_EQ(TrackStart(r, 2), c.nextTrackAfterClose);
    EXPECT_EQ(r.state().nextWritable, c.nextTrackAfterClose);
    // What was written before the pad is intact.
    const Answer first = In(r, Read12(c.start, c.blocks), size_t(c.blocks) * 2048);
    ASSERT_TRUE(first.good());
    EXPECT_EQ(first.data, Pattern(c.start, c.blocks, 2048));
}

// The unit is 16 blocks on DVD, 32 on BD and 1 on CD. From 17 blocks a BD-R flushes to 32, then
// takes one block to 33 and closes at 64, where a DVD closes at 48. A CD starts at -150, so 167
// blocks end at 17 and one more at 18, with no padding.
const AddressingCase kAddressing[] = {
    {MediumKind::DvdPlusR, 0, 17, 32, 48},    {MediumKind::DvdMinusR, 0, 17, 32, 48},
    {MediumKind::DvdPlusR, 0, 16, 16, 32},    {MediumKind::DvdMinusR, 0, 1, 16, 32},
    {MediumKind::CdR, -150, 167, 17, 18},     {MediumKind::CdRw, -150, 167, 17, 18},
    {MediumKind::DvdMinusRw, 0, 1, 16, 32},   {MediumKind::DvdPlusRDl, 0, 17, 32, 48},
    {MediumKind::DvdMinusRDl, 0, 17, 32, 48}, {MediumKind::BdR, 0, 17, 32, 64},
    {MediumKind::BdR, 0, 32, 32, 64},
};

INSTANTIATE_TEST_SUITE_P(Media, AddressingTest, ::testing::ValuesIn(kAddressing));

TEST(AddressingTest, AStoredDiscKeepsItsPadAcrossARestart) {
    // The process id keeps test runs going on at the same time from sharing a store.
    const auto store = std::filesystem::temp_directory_path() /
                       ("kilnar-dvd-pad-" + std::to_string(::getpid()) + ".disc");
    std::filesystem::remove(store);
    RecorderConfig config;
    config.medium = MediumKind::DvdPlusR;
    config.storePath = store;
    {
        // The scope ends this recorder before another opens the same store.
        EmulatedRecorder r(config);
        TakePowerOnAttention(r);
        ASSERT_TRUE(Out(r, Write10(0, 3), Pattern(0, 3, 2048)).good());
        ASSERT_TRUE(Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    }
    EmulatedRecorder reopened(config);
    // Three blocks were padded to 16 by the flush, and the new recorder must go on from there and
    // not from 3.
    EXPECT_EQ(reopened.state().nextWritable, 16);
    std::filesystem::remove(store);
}

struct CapacityCase {
    MediumKind kind;
    uint32_t blocks;      // the last possible lead-out
    uint8_t bookType;     // of the physical format information; 0: no DVD structure
    int64_t layer0Blocks; // of a dual-layer disc
};

class CapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(CapacityTest, DiscAndTrackInformationAndPhysicalFormatAgree) {
    const CapacityCase& c = GetParam();
    RecorderConfig config;
    config.medium = c.kind;
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);

    const Answer disc = In(r, WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34), 34);
    ASSERT_TRUE(disc.good());
    // On a blank disc starting at block 0 the last possible lead-out, the free blocks and the
    // track size are all the same number.
    EXPECT_EQ(Be32(disc.data, 20), c.blocks) << "last possible lead-out";
    const Answer track = In(r, WithAllocation({0x52, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 48), 48);
    ASSERT_TRUE(track.good());
    EXPECT_EQ(Be32(track.data, 16), c.blocks) << "free blocks";
    EXPECT_EQ(Be32(track.data, 24), c.blocks) << "track size";
    if (c.bookType != 0) {
        const Answer physical = In(r, ReadDvdStructure(0x00), 2052);
        ASSERT_TRUE(physical.good());
        ASSERT_EQ(physical.data.size(), 2052u);
        // The length field does not count its own two bytes: 2052 - 2.
        EXPECT_EQ(Be16(physical.data, 0), 2050);
        // Only a single-layer disc is held to last minus first plus one being its capacity; a
        // dual-layer case gives a nonzero layer0Blocks and skips this.
        if (c.layer0Blocks == 0) {
            EXPECT_EQ(Be32(physical.data, 12) - Be32(physical.data, 8) + 1, c.blocks)
                << "data area of the physical format";
        }
        // The book type is the high half of the first byte after the 4-byte header.
        EXPECT_EQ(physical.data[4] >> 4, c.bookType) << "book type";
    }

    // Written blocks come off the free ones, by whole ECC blocks (clusters) after the flush.
    ASSERT_TRUE(Out(r, Write10(0, 20), Pattern(0, 20, 2048)).good());
    ASSERT_TRUE(Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).good());
    const Answer after = In(r, WithAllocation({0x52, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 48), 48);
    ASSERT_TRUE(after.good());
    EXPECT_EQ(Be32(after.data, 16), c.blocks - 32);
    // The size covers used and free blocks together, so writing leaves it unchanged.
    EXPECT_EQ(Be32(after.data, 24), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Media, CapacityTest,
    ::testing::Values(CapacityCase{MediumKind::DvdPlusR, 2'295'104, 0xA, 0},
                      CapacityCase{MediumKind::DvdMinusR, 2'298'496, 0x2, 0},
                      CapacityCase{MediumKind::DvdMinusRw, 2'298'496, 0x3, 0},
                      CapacityCase{MediumKind::DvdPlusRDl, 4'173'824, 0xE, 2'086'912},
                      CapacityCase{MediumKind::DvdMinusRDl, 4'171'712, 0x2, 2'085'856},
                      CapacityCase{MediumKind::BdR, 12'219'392, 0, 0}));

TEST(CapacityTest, ACdHasNoDvdStructure) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    EXPECT_EQ(In(r, ReadDvdStructure(0x00), 2052).sense(), (SenseCode{0x05, 0x30, 0x02}));
    const Answer list = In(r, ReadDvdStructure(0xFF), 256);
    ASSERT_TRUE(list.good());
    // A 4-byte header and a single 4-byte entry, whose first byte is the format code.
    ASSERT_EQ(list.data.size(), 8u);
    EXPECT_EQ(list.data[4], 0xFF) << "only the list itself";
}

} // namespace
} // namespace targets_test
