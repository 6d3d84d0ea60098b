// Session-at-once on the emulated CD recorder: a cue sheet sizes the WRITEs of each track, so
// a session of mixed block sizes records in one go; sheets the drive cannot take, the command
// out of sequence, and DVD media that do not know it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "cue_sheets.h"
#include "recorder_session.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

// Track 1: mode 1, its pre-gap from LBA -150 and data from 0 to 19; track 2: audio, 20 to 29.
std::vector<std::vector<uint8_t>> DataThenAudio() {
    return {Entry(kData, 0, 0, kMode1, -150), Entry(kData, 1, 0, kMode1, -150),
            Entry(kData, 1, 1, kMode1, 0), Entry(kAudio, 2, 1, kAudioForm, 20),
            Entry(kAudio, 0xAA, 1, kAudioForm, 30)};
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionAtOnceTest : public StoredDiscFixture {};

TEST_F(SessionAtOnceTest, ACueSheetTakesDataThenAudioBlocksInOneSession) {
    // Raw audio: no sync pattern at the start of any block.
    const auto audio = Pattern(20, 10, 2352);
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        ASSERT_TRUE(SendCueSheet(r, Sheet(DataThenAudio())).good());
        // The page still says mode 1: the sheet, not the page, sizes track 2's blocks.
        EXPECT_EQ(r.state().writeBlockSize, 2048u);
        ASSERT_TRUE(Out(r, Write10(-150, 160), Pattern(-150, 160, 2048)).good());
        // Into track 2's 2352-byte blocks, or past the lead-out: refused, nothing recorded.
        EXPECT_EQ(Out(r, Write10(10, 12), Pattern(10, 12, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        ASSERT_TRUE(Out(r, Write10(10, 10), Pattern(10, 10, 2048)).good());
        EXPECT_EQ(Out(r, Write10(20, 11), Pattern(20, 11, 2352)).sense(), sense::kLbaOutOfRange);
        ASSERT_TRUE(Out(r, Write10(20, 6), {audio.begin(), audio.begin() + 6 * 2352}).good());
        ASSERT_TRUE(Out(r, Write10(26, 4), {audio.begin() + 6 * 2352, audio.end()}).good());
        EXPECT_EQ(r.state().trackCount, 2u);
        EXPECT_EQ(r.state().nextWritable, 30);
        EXPECT_EQ(In(r, Read10(0, 20), 20 * 2048).data, Pattern(0, 20, 2048));
    }
    // The store keeps each write's block size: a restart exports both tracks in their modes.
    EmulatedRecorder reopened(config());
    TakePowerOnAttention(reopened);
    ASSERT_TRUE(reopened.exportBinCue(dir_ / "disc.bin", dir_ / "disc.cue"));
    EXPECT_EQ(ReadText(dir_ / "disc.cue"), "FILE \"disc.bin\" BINARY\n"
                                           "  TRACK 01 MODE1/2352\n"
                                           "    INDEX 00 00:00:00\n"
                                           "    INDEX 01 00:02:00\n"
                                           "  TRACK 02 AUDIO\n"
                                           "    INDEX 01 00:02:20\n");
    const auto bin = ReadFile(dir_ / "disc.bin");
    ASSERT_EQ(bin.size(), size_t(180) * 2352);
    // Track 1's 2048-byte blocks became mode-1 sectors; the audio is as it was sent.
    const auto user = Pattern(5, 1, 2048);
    EXPECT_TRUE(std::equal(user.begin(), user.end(), bin.begin() + 155 * 2352 + 16));
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), bin.begin() + 170 * 2352));
}

TEST_F(SessionAtOnceTest, OneWriteAcrossTracksOfOneSizeStartsTheNextTrack) {
    // Track 2 has a pre-gap of its own: index 0 at LBA 10, index 1 at 12.
    const std::string cue = "FILE \"disc.bin\" BINARY\n"
                            "  TRACK 01 MODE1/2352\n"
                            "    INDEX 00 00:00:00\n"
                            "    INDEX 01 00:02:00\n"
                            "  TRACK 02 MODE1/2352\n"
                            "    INDEX 00 00:02:10\n"
                            "    INDEX 01 00:02:12\n";
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        ASSERT_TRUE(
            SendCueSheet(r,
                         Sheet({Entry(kData, 0, 0, kMode1, -150), Entry(kData, 1, 0, kMode1, -150),
                                Entry(kData, 1, 1, kMode1, 0), Entry(kData, 2, 0, kMode1, 10),
                                Entry(kData, 2, 1, kMode1, 12), Entry(kData, 0xAA, 1, kMode1, 20)}))
                .good());
        // One WRITE over both pre-gaps, both tracks and the index change between.
        ASSERT_TRUE(Out(r, Write10(-150, 170), Pattern(-150, 170, 2048)).good());
        EXPECT_EQ(r.state().trackCount, 2u);
        ASSERT_TRUE(r.exportBinCue(dir_ / "disc.bin", dir_ / "disc.cue"));
        EXPECT_EQ(ReadText(dir_ / "disc.cue"), cue);
        EXPECT_EQ(In(r, Read10(0, 20), 20 * 2048).data, Pattern(0, 20, 2048));
    }
    // The store keeps where index 1 begins.
    EmulatedRecorder reopened(config());
    TakePowerOnAttention(reopened);
    ASSERT_TRUE(reopened.exportBinCue(dir_ / "again.bin", dir_ / "again.cue"));
    EXPECT_EQ(ReadText(dir_ / "again.cue"),
              std::regex_replace(cue, std::regex("disc.bin"), "again.bin"));
}

TEST_F(SessionAtOnceTest, AnIndexRecordCutShortIsDroppedWithWhatFollows) {
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        ASSERT_TRUE(
            SendCueSheet(r,
                         Sheet({Entry(kData, 0, 0, kMode1, -150), Entry(kData, 1, 1, kMode1, -150),
                                Entry(kData, 2, 0, kMode1, 10), Entry(kData, 2, 1, kMode1, 12),
                                Entry(kData, 0xAA, 1, kMode1, 20)}))
                .good());
        ASSERT_TRUE(Out(r, Write10(-150, 162), Pattern(-150, 162, 2048)).good());
        // Index 1 of track 2 begins with this WRITE: its record, then the blocks.
        ASSERT_TRUE(Out(r, Write10(12, 8), Pattern(12, 8, 2048)).good());
    }
    // A crash in the middle of the index record: the blocks after it are gone too.
    const auto path = dir_ / "disc.kdisc";
    constexpr size_t kWriteRecord = 17 + 8 * 2048;
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - kWriteRecord - 4);
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    EXPECT_EQ(r.state().nextWritable, 12);
    ASSERT_TRUE(r.exportBinCue(dir_ / "disc.bin", dir_ / "disc.cue"));
    EXPECT_NE(ReadText(dir_ / "disc.cue").find("  TRACK 02 MODE1/2352\n    INDEX 01 00:02:10\n"),
              std::string::npos)
        << ReadText(dir_ / "disc.cue");
}

TEST_F(SessionAtOnceTest, MalformedSheetsAreRefusedAndTakeNoEffect) {
    const auto valid = DataThenAudio();
    const auto with = [&](size_t at, std::vector<uint8_t> entry) {
        auto entries = valid;
        entries[at] = std::move(entry);
        return Sheet(entries);
    };
    const auto without = [&](size_t at) {
        auto entries = valid;
        entries.erase(entries.begin() + long(at));
        return Sheet(entries);
    };
    auto cutShort = Sheet(valid);
    cutShort.pop_back();
    auto badFrame = Sheet(valid);
    badFrame[2 * 8 + 7] = 75;
    const struct {
        const char* name;
        std::vector<uint8_t> sheet;
        SenseCode refusal;
    } cases[] = {
        {"not whole entries", cutShort, sense::kInvalidFieldInParameterList},
        {"no lead-in", without(0), sense::kInvalidFieldInParameterList},
        {"no lead-out", without(4), sense::kInvalidFieldInParameterList},
        {"a track without index 1", with(2, Entry(kData, 1, 2, kMode1, 0)),
         sense::kInvalidFieldInParameterList},
        {"addresses going back", with(3, Entry(kAudio, 2, 1, kAudioForm, -10)),
         sense::kInvalidFieldInParameterList},
        {"an unknown data form", with(3, Entry(kAudio, 2, 1, 0x15, 20)),
         sense::kInvalidFieldInParameterList},
        {"a data control for audio", with(3, Entry(kData, 2, 1, kAudioForm, 20)),
         sense::kInvalidFieldInParameterList},
        {"a track number skipped", with(3, Entry(kAudio, 3, 1, kAudioForm, 20)),
         sense::kInvalidFieldInParameterList},
        {"frame 75", badFrame, sense::kInvalidFieldInParameterList},
        {"not at the next writable address", without(1), sense::kInvalidFieldInParameterList},
        {"a lead-out past the disc", with(4, Entry(kAudio, 0xAA, 1, kAudioForm, 360'000)),
         sense::kInvalidFieldInParameterList},
        {"less data than the length", {}, sense::kParameterListLengthError},
    };
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = c.sheet.empty() ? 40 : c.sheet.size();
        EXPECT_EQ(SendCueSheet(r, c.sheet, length).sense(), c.refusal);
        // No sheet was taken: session-at-once has nothing to size a WRITE with.
        EXPECT_EQ(Out(r, Write10(-150, 1), Pattern(-150, 1, 2048)).sense(),
                  sense::kCommandSequenceError);
    }
    EXPECT_TRUE(SendCueSheet(r, Sheet(valid)).good());
}

TEST_F(SessionAtOnceTest, TheSheetIsRefusedOutOfSequenceAndOnDvd) {
    const auto sheet = Sheet(DataThenAudio());
    {
        SCOPED_TRACE("track at once");
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        EXPECT_EQ(SendCueSheet(r, sheet).sense(), sense::kCommandSequenceError);
        // Track at once keeps taking the page's block size.
        EXPECT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
    }
    {
        SCOPED_TRACE("after the session's first write");
        std::filesystem::remove(dir_ / "disc.kdisc");
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        EXPECT_EQ(SendCueSheet(r, sheet).sense(), sense::kCommandSequenceError);
    }
    {
        SCOPED_TRACE("back to track at once");
        std::filesystem::remove(dir_ / "disc.kdisc");
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        ASSERT_TRUE(SendCueSheet(r, sheet).good());
        ASSERT_TRUE(SelectWriteType(r, kTrackAtOnce).good());
        EXPECT_EQ(SendCueSheet(r, sheet).sense(), sense::kCommandSequenceError);
    }
    for (const MediumKind dvd : {MediumKind::DvdMinusR, MediumKind::DvdPlusR}) {
        SCOPED_TRACE(int(dvd));
        std::filesystem::remove(dir_ / "disc.kdisc");
        EmulatedRecorder r(config(dvd));
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        EXPECT_EQ(SendCueSheet(r, sheet).sense(), sense::kInvalidOpcode);
        // A DVD records 2048-byte blocks whatever the write type.
        EXPECT_TRUE(Out(r, Write10(0, 2), Pattern(0, 2, 2048)).good());
    }
}

} // namespace
} // namespace targets_test
