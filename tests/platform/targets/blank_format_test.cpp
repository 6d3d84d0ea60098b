// BLANK and FORMAT UNIT on the recorder clock: while the drive works, TEST UNIT READY and
// REQUEST SENSE report its progress in the sense-key specific bytes; when it is done, the disc
// is in the state the command asked for. A command without its immediate bit returns only
// then.
#include <gtest/gtest.h>

#include <chrono>

#include "medium_commands.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using targets::DeviceDuration;
using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
using targets::VirtualRecorderClock;
namespace sense = targets::sense;

// A recorder held together with the virtual clock it runs on, because a test needs both: it sends
// commands to the one and moves time by hand through the other. The clock is shared with the
// recorder's configuration, so d.clock->advance() is time passing inside the drive. The two
// operators let a Drive stand in for its recorder, and may be used once MakeDrive has filled that
// pointer.
struct Drive {
    std::shared_ptr<VirtualRecorderClock> clock = std::make_shared<VirtualRecorderClock>();
    std::unique_ptr<EmulatedRecorder> recorder;
    EmulatedRecorder& operator*() { return *recorder; }
    EmulatedRecorder* operator->() { return recorder.get(); }
};

Drive MakeDrive(MediumKind kind) {
    Drive d;
    RecorderConfig config;
    config.medium = kind;
    // Has to be the same clock the Drive holds: with another one, advancing d.clock would not move
    // the drive's work forward.
    config.clock = d.clock;
    d.recorder = std::make_unique<EmulatedRecorder>(config);
    // Takes up the unit attention a drive reports after power-on, so that the first command of a
    // test gets its own answer.
    TakePowerOnAttention(*d);
    return d;
}

// Seconds the drive takes to write `blocks` of 2048 bytes at `bytesPerSecond`.
DeviceDuration TimeToWrite(int64_t blocks, uint64_t bytesPerSecond) {
    // The division is done in floating point and the cast cuts off what is below one tick. Full
    // CD-RW blank: 359,849 * 2048 / (24 * 176,400) is about 174.08 s; full DVD-RW blank: 2,298,496
    // * 2048 / (6 * 1,385,000) is about 566.46 s. Tests compare the result with EXPECT_EQ, so it
    // has to agree with the drive's own figure to the tick, rounding included.
    return std::chrono::duration_cast<DeviceDuration>(
        std::chrono::duration<double>(double(blocks) * 2048 / double(bytesPerSecond)));
}

// A CD-RW with session 1 closed for a next one, and tracks 2 and 3 in the open session 2.
void RecordTwoSessions(EmulatedRecorder& r) {
    // MODE SENSE(10) for page 5, the write parameters. The page is changed and sent back rather
    // than built from nothing, so the fields not touched here keep the drive's values.
    const Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    // The first two bytes are the mode data length, which is reserved when the same list goes back
    // with MODE SELECT, so they are cleared.
    list[0] = list[1] = 0;
    // The page is taken to start right after the 8-byte header, with no block descriptor between
    // them. The OR leaves the low six bits, the track mode among them, as they were.
    list[8 + 3] = uint8_t(list[8 + 3] | 0xC0); // multi-session: a next session allowed
    // The list's length fits the one byte given to it, because the sense above asked for at most
    // 255 bytes.
    ASSERT_TRUE(Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list).good());
    // 300 blocks from -150 cover the pre-gap and LBA 0 to 149, which is why later checks read 150
    // blocks from LBA 0.
    ASSERT_TRUE(Out(r, Write10(-150, 300), Pattern(-150, 300, 2048)).good());
    ASSERT_TRUE(CloseTrackSession(r, 2).good());
    for (int track = 2; track <= 3; ++track) {
        // Asked anew in each round, since writing and closing track 2 moves the address at which
        // track 3 can start.
        const int64_t next = ReadTrackInformation(r).nextWritable;
        ASSERT_TRUE(Out(r, Write10(next, 20), Pattern(next, 20, 2048)).good());
        ASSERT_TRUE(CloseTrackSession(r, 1, uint16_t(track)).good());
    }
}

// One blank to run. The time has to be exactly what the drive takes, because the tests stop one
// nanosecond short of it and then expect the work to be over at the full value.
struct BlankCase {
    const char* name;
    MediumKind kind;
    uint8_t type;
    DeviceDuration takes;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name in
// failure messages instead of the bytes of the struct.
void PrintTo(const BlankCase& c, std::ostream* os) {
    *os << c.name;
}

// A full blank writes the whole disc at the drive's fastest speed (CD-RW 24x, DVD-RW 6x); a
// minimal one takes half a minute.
const BlankCase kBlanks[] = {
    {"CdRwFull", MediumKind::CdRw, kBlankDisc, TimeToWrite(359'849, 24 * 176'400)},
    {"CdRwMinimal", MediumKind::CdRw, kMinimalBlank, 30s},
    {"DvdMinusRwFull", MediumKind::DvdMinusRw, kBlankDisc, TimeToWrite(2'298'496, 6 * 1'385'000)},
    {"DvdMinusRwMinimal", MediumKind::DvdMinusRw, kMinimalBlank, 30s},
};

class BlankTest : public ::testing::TestWithParam<BlankCase> {};

// Follows one blank on a clock that moves only when told to: none of the time passed, half, one
// nanosecond short of the end, then the end. First some data is recorded, so that the blank state
// found at the end is the command's doing and not how the disc came.
TEST_P(BlankTest, ReportsItsProgressOnTheRecorderClockThenLeavesTheDiscBlank) {
    const BlankCase& c = GetParam();
    Drive d = MakeDrive(c.kind);
    // The start address comes from the drive so that one line serves both media: a blank CD-RW is
    // written from -150 in this file, a DVD-RW from 0.
    ASSERT_TRUE(Out(*d, Write10(ReadTrackInformation(*d).start, 32), Pattern(0, 32, 2048)).good());
    ASSERT_TRUE(SynchronizeCache(*d).good());
    ASSERT_EQ(d->state().discStatus, DiscStatus::Appendable);

    ASSERT_TRUE(Blank(*d, c.type, true).good()) << "the immediate bit returns at once";
    Readiness ready = TestUnitReady(*d);
    EXPECT_EQ(ready.sense, sense::kOperationInProgress);
    // The progress is an optional value, so this also fails when none is reported. Exactly 0 can
    // be expected because the clock has not moved since the command.
    EXPECT_EQ(ready.progress, 0);
    d.clock->advance(c.takes / 2);
    ready = TestUnitReady(*d);
    EXPECT_EQ(ready.sense, sense::kOperationInProgress);
    ASSERT_TRUE(ready.progress);
    // Progress is counted in 65536ths, so half way is 32768. The margin of 2 takes in the rounding
    // of the halved time and of the fraction.
    EXPECT_NEAR(*ready.progress, 32768, 2);
    const Readiness sensed = RequestSense(*d);
    EXPECT_EQ(sensed.sense, sense::kOperationInProgress);
    // Both commands have to give the same figure, since no time passes between them.
    EXPECT_EQ(sensed.progress, ready.progress);
    // The commands that need the disc wait for it; those about the drive answer.
    EXPECT_EQ(In(*d, WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34), 34).sense(),
              sense::kOperationInProgress);
    EXPECT_TRUE(In(*d, {0x12, 0, 0, 0, 36, 0}, 36).good());

    // Subtracting the same rounded half that was advanced before makes the steps add up to the
    // whole time even for an odd count. With 7 ns in all: 3, then 7 - 3 - 1 = 3, then the last 1.
    d.clock->advance(c.takes - c.takes / 2 - 1ns);
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kOperationInProgress) << "a moment before the end";
    d.clock->advance(1ns);
    // The end itself counts as done: at exactly the full time the drive is ready again.
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense);
    EXPECT_FALSE(RequestSense(*d).progress) << "nothing left in progress";
    EXPECT_EQ(ReadDiscInformation(*d).discStatus, 0) << "blank";
    EXPECT_EQ(d->state().trackCount, 0u);
    EXPECT_EQ(In(*d, Read10(0, 1), 2048).sense(), sense::kLbaOutOfRange) << "nothing recorded";
}

TEST_P(BlankTest, WithoutItsImmediateBitReturnsWhenTheDriveIsDone) {
    const BlankCase& c = GetParam();
    Drive d = MakeDrive(c.kind);
    const auto before = d.clock->now();
    ASSERT_TRUE(Blank(*d, c.type, false).good());
    // Nothing in this test advances the clock, so the difference is the time the command itself
    // let pass before it returned.
    EXPECT_EQ(d.clock->now() - before, c.takes);
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense);
}

// The generator turns the case name into the end of the test's name, as in
// Media/BlankTest.<test>/CdRwFull. GoogleTest needs these names to be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Media, BlankTest, ::testing::ValuesIn(kBlanks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlankTrackTest, TakesOnlyTheLastTrackOfTheOpenSession) {
    Drive d = MakeDrive(MediumKind::CdRw);
    RecordTwoSessions(*d);
    // Read before the blank, because the start and size are needed afterwards, when the track is
    // gone.
    const TrackInformation third = ReadTrackInformation(*d, 3);
    EXPECT_EQ(Blank(*d, kBlankTrack, false, 2).sense(), sense::kInvalidFieldInCdb)
        << "not the last";
    EXPECT_EQ(Blank(*d, kBlankTrack, false, 1).sense(), sense::kInvalidFieldInCdb)
        << "in the closed session";
    // Taken after the two refusals, so that just the accepted command is timed. The expected time
    // follows the track's size, not the disc's: 20 blocks, for instance, would take about 9.7 ms.
    const auto before = d.clock->now();
    ASSERT_TRUE(Blank(*d, kBlankTrack, false, 3).good());
    EXPECT_EQ(d.clock->now() - before, TimeToWrite(third.size, 24 * 176'400));
    EXPECT_EQ(d->state().trackCount, 2u);
    // Track 3's place is the next writable address again, and takes a new track 3.
    EXPECT_EQ(ReadTrackInformation(*d).nextWritable, third.start);
    EXPECT_EQ(In(*d, Read10(third.start, 1), 2048).sense(), sense::kLbaOutOfRange);
    // The pattern depends on the address it is made for. Using the one for address 1 here gives
    // data unlike what track 3 held before, so old blocks left in place would show in the read
    // below.
    ASSERT_TRUE(Out(*d, Write10(third.start, 5), Pattern(1, 5, 2048)).good());
    EXPECT_EQ(In(*d, Read10(third.start, 5), 5 * 2048).data, Pattern(1, 5, 2048));
    // Tracks before it are untouched.
    EXPECT_EQ(In(*d, Read10(0, 150), 150 * 2048).data, Pattern(0, 150, 2048));
}

// A plain TEST, so it has no parameter and runs in the suite BlankTest, apart from the
// parameterised Media/BlankTest. Profile 0x0013 is restricted overwrite and 0x0014 sequential
// recording.
TEST(BlankTest, ARestrictedOverwriteDvdRwGoesBackToSequentialRecording) {
    Drive d = MakeDrive(MediumKind::DvdMinusRw);
    ASSERT_TRUE(FormatUnit(*d, 0x00, 0, 2'297'888, false).good());
    ASSERT_EQ(CurrentProfile(*d), 0x0013);
    // Blocks 0 to 31 are skipped, which overwriting allows as long as whole 16-block ECC blocks
    // are written. The same command is sent again after the blank and has to be refused then.
    ASSERT_TRUE(Out(*d, Write10(32, 16), Pattern(32, 16, 2048)).good());
    ASSERT_TRUE(Blank(*d, kBlankDisc, false).good());
    EXPECT_EQ(CurrentProfile(*d), 0x0014);
    EXPECT_EQ(d->state().discStatus, DiscStatus::Blank);
    EXPECT_EQ(ReadFormatCapacities(*d).descriptorType, 1) << "unformatted";
    EXPECT_EQ(Out(*d, Write10(32, 16), Pattern(32, 16, 2048)).sense(),
              sense::kInvalidAddressForWrite)
        << "recorded in sequence again, from LBA 0";
    EXPECT_TRUE(Out(*d, Write10(0, 16), Pattern(0, 16, 2048)).good());
}

// A blank CD-RW takes a session at once as well as a track at once: the cue sheet starts at
// its first writable block again.
TEST(BlankTest, ABlankedCdRwRecordsASessionAtOnce) {
    Drive d = MakeDrive(MediumKind::CdRw);
    RecordTwoSessions(*d);
    // The disc holds two sessions at this point, so the recording that follows also shows that a
    // minimal blank gives back the whole disc and not just the open session.
    ASSERT_TRUE(Blank(*d, kMinimalBlank, false).good());
    const Answer sensed = In(*d, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    // The write type is the low nibble of the page's byte 2; the mask keeps the flags in the high
    // nibble.
    list[8 + 2] = uint8_t((list[8 + 2] & 0xF0) | 0x02); // session at once
    ASSERT_TRUE(Out(*d, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list).good());
    // Lead-in, track 1's pre-gap at 00:00:00 and its data at 00:02:00, lead-out at 00:04:00.
    const std::vector<uint8_t> sheet = {0x41, 0x00, 0x00, 0x10, 0, 0, 0, 0, //
                                        0x41, 0x01, 0x00, 0x10, 0, 0, 0, 0, //
                                        0x41, 0x01, 0x01, 0x10, 0, 0, 2, 0, //
                                        0x41, 0xAA, 0x01, 0x10, 0, 0, 4, 0};
    // The sheet is four entries of 8 bytes, so the length sent is 32.
    ASSERT_TRUE(Out(*d, {0x5D, 0, 0, 0, 0, 0, 0, 0, uint8_t(sheet.size()), 0}, sheet).good());
    // The sheet runs from 00:00:00 to 00:04:00, which is 4 * 75 = 300 blocks, and 00:02:00 is LBA
    // 0. The write therefore starts at -150 and ends just before the lead-out at LBA 150.
    ASSERT_TRUE(Out(*d, Write10(-150, 300), Pattern(-150, 300, 2048)).good());
    ASSERT_TRUE(CloseTrackSession(*d, 2).good());
    EXPECT_EQ(In(*d, Read10(0, 150), 150 * 2048).data, Pattern(0, 150, 2048));
}

// One format to run. The type, subtype and block count go into the format descriptor; the time and
// the profile are what the drive should show for it.
struct FormatCase {
    const char* name;
    MediumKind kind;
    uint8_t type;
    uint8_t subtype;
    uint32_t blocks;
    // For a BD-RE one pass is 11,826,176 * 2048 / 8,990,000, about 2694 s. Full certification is
    // two passes, about 5388 s; the quick one is an eighth of a pass, about 337 s.
    DeviceDuration takes;
    uint16_t profile; // once formatted
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

// A full format writes the disc (DVD-RW 6x); a full certification of a BD-RE writes and reads
// back every cluster (2x), a quick one an eighth of that; formats of the management areas
// alone take half a minute, a BD-R's spare areas ten seconds.
const FormatCase kFormats[] = {
    {"DvdMinusRwFull", MediumKind::DvdMinusRw, 0x00, 0, 2'297'888,
     TimeToWrite(2'297'888, 6 * 1'385'000), 0x0013},
    {"DvdMinusRwQuick", MediumKind::DvdMinusRw, 0x15, 0, 2'297'888, 30s, 0x0013},
    {"BdReFullCertification", MediumKind::BdRe, 0x30, 0b10, 11'826'176,
     2 * TimeToWrite(11'826'176, 2 * 4'495'000), 0x0043},
    {"BdReQuickCertification", MediumKind::BdRe, 0x30, 0b11, 11'826'176,
     TimeToWrite(11'826'176, 2 * 4'495'000) / 8, 0x0043},
    {"BdReWithoutSparesNoCertification", MediumKind::BdRe, 0x31, 0b01, 12'219'392, 30s, 0x0043},
    {"BdRSpares", MediumKind::BdR, 0x00, 0b00, 11'826'176, 10s, 0x0041},
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// The course of the blank test with a sense of its own: a format reports kFormatInProgress where a
// blank reports kOperationInProgress. This time the progress is read at a quarter, 65536 / 4 =
// 16384, through REQUEST SENSE.
TEST_P(FormatTest, ReportsItsProgressOnTheRecorderClockThenLeavesTheDiscFormatted) {
    const FormatCase& c = GetParam();
    Drive d = MakeDrive(c.kind);
    ASSERT_TRUE(FormatUnit(*d, c.type, c.subtype, c.blocks, true).good());
    Readiness ready = TestUnitReady(*d);
    EXPECT_EQ(ready.sense, sense::kFormatInProgress);
    EXPECT_EQ(ready.progress, 0);
    d.clock->advance(c.takes / 4);
    ready = RequestSense(*d);
    EXPECT_EQ(ready.sense, sense::kFormatInProgress);
    ASSERT_TRUE(ready.progress);
    EXPECT_NEAR(*ready.progress, 16384, 2);
    // A write is turned away while this kind of format runs, unlike the background format of a
    // DVD+RW further down.
    EXPECT_EQ(Out(*d, Write10(0, 32), Pattern(0, 32, 2048)).sense(), sense::kFormatInProgress);
    d.clock->advance(c.takes - c.takes / 4);
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense);
    EXPECT_EQ(CurrentProfile(*d), c.profile);
    EXPECT_EQ(ReadFormatCapacities(*d).descriptorType, 2) << "formatted";
    // 32 blocks from 0 suit each medium in the table: two whole 16-block ECC blocks on a DVD, one
    // whole 32-block cluster on a BD.
    EXPECT_TRUE(Out(*d, Write10(0, 32), Pattern(0, 32, 2048)).good());
    EXPECT_EQ(In(*d, Read10(0, 32), 32 * 2048).data, Pattern(0, 32, 2048));
}

TEST_P(FormatTest, WithoutItsImmediateBitReturnsWhenTheDriveIsDone) {
    const FormatCase& c = GetParam();
    Drive d = MakeDrive(c.kind);
    const auto before = d.clock->now();
    ASSERT_TRUE(FormatUnit(*d, c.type, c.subtype, c.blocks, false).good());
    // As with the blank, the test does not touch the clock; the time measured is what the command
    // used up.
    EXPECT_EQ(d.clock->now() - before, c.takes);
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense);
}

INSTANTIATE_TEST_SUITE_P(Media, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// A DVD+RW's format runs in the background: the disc is usable at once, REQUEST SENSE gives
// the progress with NO SENSE, READ DISC INFORMATION the state; it ends by itself, or where a
// close function stops it.
TEST(BackgroundFormatTest, TheDiscIsWrittenWhileItFormatsAndTheFormatEndsByItselfOrWhenStopped) {
    // 2,295,104 * 2048 / (8 * 1,385,000), about 424.2 s.
    const DeviceDuration takes = TimeToWrite(2'295'104, 8 * 1'385'000);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "to its end");
        // A new drive for each round, because both rounds start from a disc that was never
        // formatted.
        Drive d = MakeDrive(MediumKind::DvdPlusRw);
        EXPECT_EQ(ReadDiscInformation(*d).backgroundFormat, 0) << "never formatted";
        EXPECT_EQ(Out(*d, Write10(0, 16), Pattern(0, 16, 2048)).sense(),
                  sense::kCannotWriteIncompatibleFormat);
        ASSERT_TRUE(FormatUnit(*d, 0x26, 0, 0xFFFFFFFF, true).good());
        EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense) << "ready at once";
        EXPECT_EQ(ReadDiscInformation(*d).backgroundFormat, 2) << "running";
        // Three blocks in the middle of an ECC block are accepted here, where a restricted
        // overwrite DVD-RW would refuse them. They are written before the clock moves, so the read
        // at the end also shows that the format running on leaves them alone.
        EXPECT_TRUE(Out(*d, Write10(100, 3), Pattern(100, 3, 2048)).good());
        d.clock->advance(takes / 2);
        const Readiness sensed = RequestSense(*d);
        EXPECT_EQ(sensed.sense, sense::kNoSense);
        ASSERT_TRUE(sensed.progress);
        EXPECT_NEAR(*sensed.progress, 32768, 2);
        if (stop) {
            // Close function 2, which closes a session elsewhere in this file, stops the
            // background format here. With no format ever started the same function is refused, as
            // the last row of kRefusals has it.
            EXPECT_TRUE(CloseTrackSession(*d, 0b010).good());
            EXPECT_EQ(ReadDiscInformation(*d).backgroundFormat, 1) << "formatted in part";
        } else {
            d.clock->advance(takes - takes / 2);
            EXPECT_EQ(ReadDiscInformation(*d).backgroundFormat, 3) << "complete";
        }
        EXPECT_FALSE(RequestSense(*d).progress);
        EXPECT_EQ(In(*d, Read10(100, 3), 3 * 2048).data, Pattern(100, 3, 2048));
        // LBA 99 lies in the same 16-block ECC block, 96 to 111, as the three blocks written, so
        // this also catches a write that spills over its neighbours.
        EXPECT_EQ(In(*d, Read10(99, 1), 2048).data, std::vector<uint8_t>(2048, 0))
            << "a block never written reads as the format left it";
    }
}

// What FORMAT UNIT refuses on each medium, with the sense a drive gives.
struct RefusalCase {
    const char* name;
    MediumKind kind;
    bool formatFirst; // format the disc before the command (the medium's default format)
    std::vector<uint8_t> cdb;
    // Left empty for a command without a data phase; the test picks the transfer direction from
    // that.
    std::vector<uint8_t> data; // data-out
    SenseCode expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// FORMAT UNIT with the FmtData bit (0x10) set and format code 1. Defined before kRefusals on
// purpose: its rows copy this vector, and objects at namespace scope are initialised in the order
// they stand in the file.
const std::vector<uint8_t> kFormat = {0x04, 0x11, 0, 0, 0, 0};
// The digits in these short names are the additional sense code and its qualifier in hexadecimal,
// so k3006 is 30h/06h.
constexpr SenseCode k3006 = sense::kCannotFormatIncompatibleMedium;
constexpr SenseCode k3005 = sense::kCannotWriteIncompatibleFormat;
constexpr SenseCode k2600 = sense::kInvalidFieldInParameterList;
constexpr SenseCode k2400 = sense::kInvalidFieldInCdb;
constexpr SenseCode k2102 = sense::kInvalidAddressForWrite;
constexpr SenseCode k2100 = sense::kLbaOutOfRange;
constexpr SenseCode k2C00 = sense::kCommandSequenceError;
constexpr SenseCode k1A00 = sense::kParameterListLengthError;

// Some rows turn on a detail of their numbers. The short list has 4 header bytes but just 2 of the
// 8 descriptor bytes it announces. The row with two descriptors announces 16 bytes where one
// descriptor has 8. A DVD-RW write of 16 blocks at 8 starts inside an ECC block, and one of 8
// blocks at 16 covers half of one. The write past the end starts 16 blocks before it and is 32
// long, so half of it would fit, yet the whole command is refused.
const RefusalCase kRefusals[] = {
    {"BlankADvdPlusRw", MediumKind::DvdPlusRw, true, BlankCdb(kBlankDisc, false), {}, k3006},
    {"BlankABdRe", MediumKind::BdRe, true, BlankCdb(kMinimalBlank, false), {}, k3006},
    {"BlankABdR", MediumKind::BdR, false, BlankCdb(kBlankDisc, false), {}, k3006},
    {"BlankADvdPlusR", MediumKind::DvdPlusR, false, BlankCdb(kBlankDisc, false), {}, k3006},
    {"BlankATrackOfADvdRw",
     MediumKind::DvdMinusRw,
     false,
     BlankCdb(kBlankTrack, false, 1),
     {},
     k2400},
    {"BlankATrackOfABlankCdRw",
     MediumKind::CdRw,
     false,
     BlankCdb(kBlankTrack, false, 1),
     {},
     k2400},
    {"BlankTheTailOfATrack", MediumKind::CdRw, false, BlankCdb(0b100, false), {}, k2400},
    {"FormatACdRw", MediumKind::CdRw, false, kFormat, FormatList(0x00, 0, 359'849), k3006},
    {"FormatADvdMinusR", MediumKind::DvdMinusR, false, kFormat, FormatList(0x00, 0, 2'298'496),
     k3006},
    {"FormatADvdPlusRDl", MediumKind::DvdPlusRDl, false, kFormat, FormatList(0x26, 0, 0), k3006},
    {"FormatWithoutFormatData",
     MediumKind::BdRe,
     false,
     {0x04, 0x01, 0, 0, 0, 0},
     FormatList(0x00, 0, 11'826'176),
     k2400},
    {"FormatWithAShortList", MediumKind::BdRe, false, kFormat, {0, 0x80, 0, 8, 0, 0}, k1A00},
    {"FormatWithTwoDescriptors",
     MediumKind::BdRe,
     false,
     kFormat,
     {0, 0x80, 0, 16, 0, 0xB4, 0x74, 0, 0, 0, 0, 0},
     k2600},
    {"FormatABdReAsADvdPlusRw", MediumKind::BdRe, false, kFormat, FormatList(0x26, 0, 0), k2600},
    {"FormatABdReWithTooFewSpares", MediumKind::BdRe, false, kFormat,
     FormatList(0x30, 0b11, 12'100'000), k2600},
    {"FormatABdReWithTooManySpares", MediumKind::BdRe, false, kFormat,
     FormatList(0x30, 0b11, 11'500'000), k2600},
    {"FormatABdReByDefaultWithCertification", MediumKind::BdRe, false, kFormat,
     FormatList(0x00, 0b10, 11'826'176), k2600},
    {"FormatABdRForRandomRecording", MediumKind::BdR, false, kFormat,
     FormatList(0x00, 0b10, 11'826'176), k2600},
    {"FormatABdRTwice", MediumKind::BdR, true, kFormat, FormatList(0x00, 0b00, 11'826'176), k2600},
    {"FormatADvdRwToNothing", MediumKind::DvdMinusRw, false, kFormat, FormatList(0x00, 0, 0),
     k2600},
    {"FormatADvdPlusRwWithASubtype", MediumKind::DvdPlusRw, false, kFormat,
     FormatList(0x26, 0b01, 0xFFFFFFFF), k2600},
    {"WriteAnUnformattedDvdPlusRw", MediumKind::DvdPlusRw, false, Write10(0, 16),
     Pattern(0, 16, 2048), k3005},
    {"WriteAnUnformattedBdRe", MediumKind::BdRe, false, Write10(0, 32), Pattern(0, 32, 2048),
     k3005},
    {"WriteARestrictedOverwriteDvdRwOffItsEccBlocks", MediumKind::DvdMinusRw, true, Write10(8, 16),
     Pattern(8, 16, 2048), k2102},
    {"WriteARestrictedOverwriteDvdRwInPartOfAnEccBlock", MediumKind::DvdMinusRw, true,
     Write10(16, 8), Pattern(16, 8, 2048), k2102},
    {"WritePastTheFormattedArea", MediumKind::BdRe, true, Write10(11'826'176 - 16, 32),
     Pattern(0, 32, 2048), k2100},
    {"CloseATrackOfABdRe", MediumKind::BdRe, true, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}, {}, k2400},
    {"StopTheFormatOfADvdPlusRwNeverFormatted",
     MediumKind::DvdPlusRw,
     false,
     {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0},
     {},
     k2C00},
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The medium's own default format, as `kilnar format` gives it.
void FormatByDefault(EmulatedRecorder& r, MediumKind kind) {
    // Each format is sent without the immediate bit, so the drive is done with it before the
    // command under test arrives.
    switch (kind) {
    case MediumKind::DvdMinusRw:
        ASSERT_TRUE(FormatUnit(r, 0x00, 0, 2'297'888, false).good());
        break;
    case MediumKind::DvdPlusRw:
        ASSERT_TRUE(FormatUnit(r, 0x26, 0, 0xFFFFFFFF, false).good());
        break;
    case MediumKind::BdRe:
        ASSERT_TRUE(FormatUnit(r, 0x00, 0, 11'826'176, false).good());
        break;
    case MediumKind::BdR:
        ASSERT_TRUE(FormatUnit(r, 0x00, 0b00, 11'826'176, false).good());
        break;
    default:
        // Makes a table row that asks for a format of another medium fail here, instead of running
        // on a disc that was never formatted. FAIL returns from this helper, not from the test
        // that called it.
        FAIL() << "no format for this medium";
    }
}

TEST_P(RefusalTest, IsAnsweredWithTheSenseOfADriveAndChangesNothing) {
    const RefusalCase& c = GetParam();
    Drive d = MakeDrive(c.kind);
    if (c.formatFirst)
        FormatByDefault(*d, c.kind);
    // A copy, taken after the optional format, so that the comparison below sees changes made by
    // the refused command and not those of the preparation.
    const auto before = d->state();
    const auto direction =
        c.data.empty() ? scsiport::DataDirection::None : scsiport::DataDirection::Out;
    const Answer a = Execute(*d, c.cdb, direction, c.data);
    EXPECT_EQ(a.sense(), c.expected);
    EXPECT_EQ(d->state().discStatus, before.discStatus);
    EXPECT_EQ(d->state().trackCount, before.trackCount);
    EXPECT_EQ(TestUnitReady(*d).sense, sense::kNoSense) << "the drive did not start working";
}

INSTANTIATE_TEST_SUITE_P(Media, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace targets_test
