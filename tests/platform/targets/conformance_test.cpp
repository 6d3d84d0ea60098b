// Every command against every medium state, with the exact sense the recorder answers.
#include <gtest/gtest.h>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

// The values double as indexes: MakeRecorder builds the disc for one of them, and kStateNames and
// CommandCase::expected are read at the same position. kStates comes last so that it equals the
// number of real states, 4, and bounds both the test's loop and the expected array. A new state
// goes before it and needs a name, a recipe in MakeRecorder and one more value in each row of
// kCases.
enum State { NoMedium, Blank, Appendable, Closed, kStates };
// Same order as State, since the test picks the name for its failure trace by the state's number.
const char* const kStateNames[] = {"no medium", "blank", "appendable", "closed"};
constexpr SenseCode kGood = sense::kNoSense;

// CD-R states. Appendable: track 1 (pre-gap and 10 blocks) closed, track 2 open with 10
// blocks. Closed: one track, session closed without a next one.
std::unique_ptr<EmulatedRecorder> MakeRecorder(State state) {
    // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a pointer cannot do. A failed preparation step is therefore reported, but
    // the recorder is still returned and the command under test still runs on it.
    RecorderConfig config;
    // Blank needs nothing beyond the CD-R itself, as the branches below record only for Appendable
    // and Closed.
    config.medium = state == NoMedium ? MediumKind::None : MediumKind::CdR;
    auto r = std::make_unique<EmulatedRecorder>(config);
    // Has to come before any other command: a pending unit attention would otherwise be the answer
    // to the first WRITE here, or to the command under test.
    TakePowerOnAttention(*r);
    if (state == Appendable || state == Closed) {
        // 160 blocks from -150 cover addresses -150 to 9, that is 150 blocks of pre-gap and then
        // blocks 0 to 9. This is why the ReadFirstBlock row succeeds in both recorded states while
        // block 100 stays out of range.
        EXPECT_TRUE(Out(*r, Write10(-150, 160), Pattern(-150, 160, 2048)).good());
        EXPECT_TRUE(Execute(*r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good()); // close track 1
    }
    if (state == Appendable) {
        // Starts at 10, right after track 1, and fills blocks 10 to 19. Track 2 stays open, so the
        // next writable address is 20, which the WriteAfterTrack2 row relies on, and CloseTrack2
        // has a track to close.
        EXPECT_TRUE(Out(*r, Write10(10, 10), Pattern(10, 10, 2048)).good());
    }
    if (state == Closed) {
        // Track 1 is already closed at this point, so only the session is left to close.
        // Afterwards no address is writable, and the close rows find nothing open.
        EXPECT_TRUE(Execute(*r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good()); // close session
    }
    return r;
}

// One command with its answer in each medium state. The same bytes are sent in all four states, so
// a difference between the expected values comes from the disc alone.
struct CommandCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<uint8_t> cdb;
    scsiport::DataDirection direction;
    std::vector<uint8_t> data; // data-out bytes, or the size of the data-in buffer
    // Indexed by State: no medium, blank, appendable, closed. kGood stands for a command that must
    // succeed, and any other value also demands CHECK CONDITION.
    SenseCode expected[kStates];
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, which is why it
// sits in the same namespace as CommandCase. Without it the listing would show the struct's raw
// bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

using D = scsiport::DataDirection;
// Must stay above kCases, which copies it while being initialized: objects like these in one
// source file are initialized in the order they are defined.
const std::vector<uint8_t> kIn256(256);
constexpr SenseCode k3A = sense::kMediumNotPresent;
constexpr SenseCode k24 = sense::kInvalidFieldInCdb;
// Expected for a WRITE at an address the disc cannot take next, whereas reads outside the recorded
// blocks expect k2100.
constexpr SenseCode k2102 = sense::kInvalidAddressForWrite;
constexpr SenseCode k2100 = sense::kLbaOutOfRange;
// Expected when a close finds no open track or session, as on the blank and the closed disc.
constexpr SenseCode k2C = sense::kCommandSequenceError;
constexpr SenseCode k20 = sense::kInvalidOpcode;
constexpr SenseCode k64 = sense::kIllegalModeForThisTrack;
constexpr SenseCode k3006 = sense::kCannotFormatIncompatibleMedium;

// The rows also fix which check wins when several could fail. A missing disc comes before a bad
// field in commands that need one: CloseUnknownFunction gives k3A without a medium and k24
// elsewhere. An unknown close function is refused before the drive looks for an open track, but a
// wrong track number only after: CloseWrongTrack gives k2C on a blank disc and k24 only where
// track 2 is open. ShortCdb and UnknownOpcode answer alike in all states, even without a disc.
const CommandCase kCases[] = {
    {"TestUnitReady", {0x00, 0, 0, 0, 0, 0}, D::None, {}, {k3A, kGood, kGood, kGood}},
    {"RequestSense", {0x03, 0, 0, 0, 18, 0}, D::In, kIn256, {kGood, kGood, kGood, kGood}},
    {"RequestSenseDescriptorFormat", {0x03, 1, 0, 0, 18, 0}, D::In, kIn256, {k24, k24, k24, k24}},
    {"Inquiry", {0x12, 0, 0, 0, 36, 0}, D::In, kIn256, {kGood, kGood, kGood, kGood}},
    {"InquiryPageWithoutEvpd", {0x12, 0, 0x80, 0, 36, 0}, D::In, kIn256, {k24, k24, k24, k24}},
    {"ModeSenseWriteParameters",
     {0x5A, 0, 0x05, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"ModeSenseCapabilities",
     {0x5A, 0, 0x2A, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"ModeSenseUnknownPage",
     {0x5A, 0, 0x10, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {k24, k24, k24, k24}},
    {"ModeSenseSavedValues",
     {0x5A, 0, 0xC5, 0, 0, 0, 0, 1, 0, 0},
     D::In,
     kIn256,
     {sense::kSavingNotSupported, sense::kSavingNotSupported, sense::kSavingNotSupported,
      sense::kSavingNotSupported}},
    {"ModeSelectEmptyList",
     {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0, 0},
     D::Out,
     {},
     {kGood, kGood, kGood, kGood}},
    {"ModeSelectSavePages", {0x55, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}, D::Out, {}, {k24, k24, k24, k24}},
    {"ModeSelectShortHeader",
     {0x55, 0x10, 0, 0, 0, 0, 0, 0, 4, 0},
     D::Out,
     {0, 0, 0, 0},
     {sense::kParameterListLengthError, sense::kParameterListLengthError,
      sense::kParameterListLengthError, sense::kParameterListLengthError}},
    {"StartUnit", {0x1B, 0, 0, 0, 1, 0}, D::None, {}, {kGood, kGood, kGood, kGood}},
    {"PreventRemoval", {0x1E, 0, 0, 0, 1, 0}, D::None, {}, {kGood, kGood, kGood, kGood}},
    {"ReadCapacity",
     {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     D::In,
     std::vector<uint8_t>(8),
     {k3A, kGood, kGood, kGood}},
    {"ReadFirstBlock", Read10(0, 1), D::In, std::vector<uint8_t>(2048), {k3A, k2100, kGood, kGood}},
    {"ReadPastRecorded",
     Read10(100, 1),
     D::In,
     std::vector<uint8_t>(2048),
     {k3A, k2100, k2100, k2100}},
    {"WriteAtWrongAddress",
     Write10(1000, 1),
     D::Out,
     std::vector<uint8_t>(2048),
     {k3A, k2102, k2102, k2102}},
    {"WriteAtPregapStart",
     Write10(-150, 1),
     D::Out,
     std::vector<uint8_t>(2048),
     {k3A, kGood, k2102, k2102}},
    {"WriteAfterTrack2",
     Write10(20, 1),
     D::Out,
     std::vector<uint8_t>(2048),
     {k3A, k2102, kGood, k2102}},
    {"SynchronizeCache",
     {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     D::None,
     {},
     {k3A, kGood, kGood, kGood}},
    {"ReadToc",
     WithAllocation({0x43, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, kGood, kGood}},
    {"ReadTocAtip",
     WithAllocation({0x43, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadTocFullToc",
     WithAllocation({0x43, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, kGood, kGood}},
    {"ReadTocFullTocOfASessionNotThere",
     WithAllocation({0x43, 0, 2, 0, 0, 0, 2, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadTocCdText",
     WithAllocation({0x43, 0, 5, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadTocPma",
     WithAllocation({0x43, 0, 3, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadCdUserData",
     {0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0},
     D::In,
     std::vector<uint8_t>(2352),
     {k3A, k2100, kGood, kGood}},
    {"ReadCdOfDataExpectingAudio",
     {0xBE, 0x04, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0},
     D::In,
     std::vector<uint8_t>(2352),
     {k3A, k2100, k64, k64}},
    {"ReadCdUnknownSubchannel",
     {0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 3, 0},
     D::In,
     std::vector<uint8_t>(2352),
     {k3A, k24, k24, k24}},
    {"ReadCdMsfBackwards",
     {0xB9, 0, 0, 0, 2, 10, 0, 2, 0, 0x10, 0, 0},
     D::In,
     std::vector<uint8_t>(2352),
     {k3A, k24, k24, k24}},
    {"ReadSubChannelCatalogue",
     {0x42, 0, 0x40, 2, 0, 0, 0, 0, 24, 0},
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadSubChannelIsrcOfNoTrack",
     {0x42, 0, 0x40, 3, 0, 0, 9, 0, 24, 0},
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadTocPastLastTrack",
     WithAllocation({0x43, 0, 0, 0, 0, 0, 5, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"GetConfiguration",
     WithAllocation({0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"GetConfigurationBadRequestType",
     WithAllocation({0x46, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 256),
     D::In,
     kIn256,
     {k24, k24, k24, k24}},
    {"ReadDiscInformation",
     WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34),
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadDiscInformationOtherType",
     WithAllocation({0x51, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 34),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadTrackInformationTrack1",
     WithAllocation({0x52, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 48),
     D::In,
     kIn256,
     {k3A, kGood, kGood, kGood}},
    {"ReadTrackInformationTrack9",
     WithAllocation({0x52, 1, 0, 0, 0, 9, 0, 0, 0, 0}, 48),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadTrackInformationBadType",
     WithAllocation({0x52, 3, 0, 0, 0, 1, 0, 0, 0, 0}, 48),
     D::In,
     kIn256,
     {k3A, k24, k24, k24}},
    {"ReadBufferCapacity",
     WithAllocation({0x5C, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12),
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
    {"SetCdSpeedFastest",
     {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
     D::None,
     {},
     {kGood, kGood, kGood, kGood}},
    {"SetCdSpeedZero",
     {0xBB, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
     D::None,
     {},
     {k24, k24, k24, k24}},
    {"CloseTrack2", {0x5B, 0, 1, 0, 0, 2, 0, 0, 0, 0}, D::None, {}, {k3A, k2C, kGood, k2C}},
    {"CloseWrongTrack", {0x5B, 0, 1, 0, 0, 7, 0, 0, 0, 0}, D::None, {}, {k3A, k2C, k24, k2C}},
    {"CloseSession", {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}, D::None, {}, {k3A, k2C, kGood, k2C}},
    {"CloseUnknownFunction", {0x5B, 0, 5, 0, 0, 0, 0, 0, 0, 0}, D::None, {}, {k3A, k24, k24, k24}},
    {"ShortCdb", {0x28, 0, 0, 0}, D::None, {}, {k24, k24, k24, k24}},
    {"UnknownOpcode", {0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, D::In, kIn256, {k20, k20, k20, k20}},
    // A CD-R takes no format and no blank, however well the command is formed.
    {"FormatUnitWithoutFormatData", {0x04, 0, 0, 0, 0, 0}, D::None, {}, {k3A, k24, k24, k24}},
    {"FormatUnitOnACdR",
     {0x04, 0x11, 0, 0, 0, 0},
     D::Out,
     {0, 0x02, 0, 8, 0, 0x05, 0x7D, 0x69, 0, 0, 0, 0},
     {k3A, k3006, k3006, k3006}},
    {"BlankOnACdR",
     {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     D::None,
     {},
     {k3A, k3006, k3006, k3006}},
    {"ReadFormatCapacities",
     WithAllocation({0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 252),
     D::In,
     kIn256,
     {kGood, kGood, kGood, kGood}},
};

class ConformanceTest : public ::testing::TestWithParam<CommandCase> {};

// Each table row is one test that walks through all the states. The checks do not stop the loop,
// so one wrong state does not hide the results of the others.
TEST_P(ConformanceTest, AnswersInEveryMediumState) {
    const CommandCase& c = GetParam();
    for (int state = 0; state < kStates; ++state) {
        SCOPED_TRACE(kStateNames[state]);
        // A new recorder for each state, because commands such as WRITE and CLOSE change the disc
        // and would spoil the next state's starting point.
        auto recorder = MakeRecorder(State(state));
        const Answer a = Execute(*recorder, c.cdb, c.direction, c.data);
        const SenseCode expected = c.expected[state];
        EXPECT_EQ(a.sense(), expected);
        // The status is checked apart from the sense, since matching sense data alone would not
        // show that the command ended with the matching status.
        if (expected == kGood) {
            EXPECT_TRUE(a.good());
        } else {
            EXPECT_EQ(a.outcome.status, 2); // CHECK CONDITION
        }
    }
}

// The lambda names each test after its row instead of its index, for example
// Commands/ConformanceTest.AnswersInEveryMediumState/ReadToc, so a single row can be picked with a
// filter and keeps its name when rows are inserted above it.
INSTANTIATE_TEST_SUITE_P(Commands, ConformanceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace targets_test
