// CLOSE TRACK/SESSION on each medium: what every close function does to a disc with one open
// track, and the DVD+R closes that have no track to close.
#include <gtest/gtest.h>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

constexpr SenseCode kGood = sense::kNoSense;
constexpr uint16_t kBlocks = 32; // whole ECC blocks on DVD

// A drive may answer its first command with a unit attention: TEST UNIT READY takes it.
void Settle(EmulatedRecorder& r) {
    for (int i = 0; i < 3 && !Execute(r, {0x00, 0, 0, 0, 0, 0}).good(); ++i) {
    }
}

std::vector<uint8_t> Close(uint8_t function, uint16_t track = 0) {
    return {0x5B, 0, function, 0, uint8_t(track >> 8), uint8_t(track), 0, 0, 0, 0};
}

int64_t NextWritable(EmulatedRecorder& r) {
    const Answer info = In(r, WithAllocation({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0}, 48), 48);
    EXPECT_TRUE(info.good());
    EXPECT_EQ(info.data.at(7) & 1, 1) << "no next writable address";
    return int32_t(Be32(info.data, 12));
}

// The disc-status byte and the session count of READ DISC INFORMATION.
std::pair<uint8_t, uint8_t> DiscInformation(EmulatedRecorder& r) {
    const Answer info = In(r, WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34), 34);
    EXPECT_TRUE(info.good());
    return {info.data.at(2), info.data.at(4)};
}

// Multi-session 11b in the write-parameters page, or 00b.
void SelectMultiSession(EmulatedRecorder& r, bool multi) {
    Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    list[8 + 3] = uint8_t((list[8 + 3] & 0x3F) | (multi ? 0xC0 : 0));
    ASSERT_TRUE(Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list).good());
}

std::unique_ptr<EmulatedRecorder> WithOpenTrack(MediumKind kind, bool multiSessionPage) {
    RecorderConfig config;
    config.medium = kind;
    auto r = std::make_unique<EmulatedRecorder>(config);
    Settle(*r);
    SelectMultiSession(*r, multiSessionPage);
    const int64_t start = NextWritable(*r);
    EXPECT_TRUE(Out(*r, Write10(start, kBlocks), Pattern(start, kBlocks, 2048)).good());
    return r;
}

struct CloseCase {
    const char* name;
    MediumKind medium;
    bool multiSessionPage;
    uint8_t function;
    SenseCode expected;
    DiscStatus after;
    uint8_t discInformationStatus; // READ DISC INFORMATION byte 2
    uint8_t sessions;              // READ DISC INFORMATION byte 4 (an empty last one counts)
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

using enum MediumKind;
constexpr SenseCode k24 = sense::kInvalidFieldInCdb;
constexpr DiscStatus kOpen = DiscStatus::Appendable;
constexpr DiscStatus kClosed = DiscStatus::Closed;
// 0x05: incomplete session, appendable; 0x01: empty session, appendable; 0x0E: complete.
const CloseCase kCases[] = {
    {"CdCloseTrack", CdR, false, 1, kGood, kOpen, 0x05, 1},
    {"CdCloseSessionFinalizes", CdR, false, 2, kGood, kClosed, 0x0E, 1},
    {"CdCloseSessionMultiSession", CdR, true, 2, kGood, kOpen, 0x01, 2},
    {"CdFinalizeIsNoCdFunction", CdR, false, 6, k24, kOpen, 0x05, 1},
    {"CdFinalizeMinimalRadiusIsNoCdFunction", CdR, true, 5, k24, kOpen, 0x05, 1},
    {"CdReservedFunction", CdR, false, 3, k24, kOpen, 0x05, 1},
    {"DvdMinusCloseTrack", DvdMinusR, false, 1, kGood, kOpen, 0x05, 1},
    {"DvdMinusCloseSessionFinalizes", DvdMinusR, false, 2, kGood, kClosed, 0x0E, 1},
    {"DvdMinusCloseSessionMultiSession", DvdMinusR, true, 2, kGood, kOpen, 0x01, 2},
    {"DvdMinusFinalizeIsNoDvdMinusFunction", DvdMinusR, false, 6, k24, kOpen, 0x05, 1},
    {"DvdMinusFinalizeMinimalRadius", DvdMinusR, false, 5, k24, kOpen, 0x05, 1},
    {"DvdPlusCloseTrack", DvdPlusR, false, 1, kGood, kOpen, 0x05, 1},
    {"DvdPlusCloseSessionLeavesAppendable", DvdPlusR, false, 2, kGood, kOpen, 0x01, 2},
    {"DvdPlusCloseSessionIgnoresThePage", DvdPlusR, true, 2, kGood, kOpen, 0x01, 2},
    {"DvdPlusFinalizeMinimalRadius", DvdPlusR, false, 5, kGood, kClosed, 0x0E, 1},
    {"DvdPlusFinalize", DvdPlusR, true, 6, kGood, kClosed, 0x0E, 1},
    {"DvdPlusReservedFunction", DvdPlusR, false, 3, k24, kOpen, 0x05, 1},
    {"DvdPlusFunctionZero", DvdPlusR, false, 0, k24, kOpen, 0x05, 1},
};

class CloseFunctionTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseFunctionTest, OnADiscWithOneOpenTrack) {
    const CloseCase& c = GetParam();
    auto r = WithOpenTrack(c.medium, c.multiSessionPage);
    const Answer closed = Execute(*r, Close(c.function, 1));
    EXPECT_EQ(closed.sense(), c.expected);
    EXPECT_EQ(r->state().discStatus, c.after);
    const auto [status, sessions] = DiscInformation(*r);
    EXPECT_EQ(status, c.discInformationStatus);
    EXPECT_EQ(sessions, c.sessions);
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, CloseFunctionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A DVD+R session closed with 010b takes a second one at the next writable address; each
// session's blocks read back, and finalizing the disc afterwards (no session open) closes it
// without adding a session.
TEST(DvdPlusRSessions, AppendAfterCloseSessionThenFinalize) {
    auto r = WithOpenTrack(DvdPlusR, false);
    ASSERT_TRUE(Execute(*r, Close(1, 1)).good());
    ASSERT_TRUE(Execute(*r, Close(2)).good());
    const int64_t second = NextWritable(*r);
    EXPECT_GE(second, kBlocks);
    ASSERT_TRUE(Out(*r, Write10(second, kBlocks), Pattern(second, kBlocks, 2048)).good());
    ASSERT_TRUE(Execute(*r, Close(1, 2)).good());
    ASSERT_TRUE(Execute(*r, Close(2)).good());
    EXPECT_EQ(DiscInformation(*r), std::make_pair(uint8_t(0x01), uint8_t(3)));
    // No open session is left to close, and a blank one is not closable.
    EXPECT_EQ(Execute(*r, Close(2)).sense(), sense::kCommandSequenceError);

    ASSERT_TRUE(Execute(*r, Close(6)).good());
    EXPECT_EQ(r->state().discStatus, DiscStatus::Closed);
    EXPECT_EQ(DiscInformation(*r), std::make_pair(uint8_t(0x0E), uint8_t(2)));
    EXPECT_EQ(Execute(*r, Close(6)).sense(), sense::kCommandSequenceError);
    for (int64_t start : {int64_t(0), second}) {
        const Answer read = In(*r, Read10(start, kBlocks), size_t(kBlocks) * 2048);
        ASSERT_TRUE(read.good());
        EXPECT_EQ(read.data, Pattern(start, kBlocks, 2048)) << "session at " << start;
    }
}

TEST(DvdPlusRSessions, ABlankDiscHasNothingToFinalize) {
    RecorderConfig config;
    config.medium = DvdPlusR;
    EmulatedRecorder r(config);
    Settle(r);
    EXPECT_EQ(Execute(r, Close(6)).sense(), sense::kCommandSequenceError);
    EXPECT_EQ(Execute(r, Close(2)).sense(), sense::kCommandSequenceError);
    EXPECT_EQ(r.state().discStatus, DiscStatus::Blank);
}

} // namespace
} // namespace targets_test
