// Exports of a recorded CD through kilnard and the CLI: the cue sheet names the BIN it was
// given, a disc of two sessions keeps its layout, an ISO image of audio is refused, and a disc
// recorded from an exported BIN/CUE exports as the same BIN/CUE. Checked with bchunk and
// xorriso, which nobody here wrote.
#include <gtest/gtest.h>

#include <regex>

#include "audio_cd_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

class DiscExportCliTest : public AudioCdFixture {
public:
    void exportBinCue(const fs::path& bin, const fs::path& cue) {
        const Outcome r =
            onCd({"disc", "cd0", "export", "--bin", bin.string(), "--cue", cue.string()});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // A mixed disc's sheet: a mode-1 data track of 2048-byte blocks, then two audio tracks
    // with flags, an ISRC, a later index and the disc's catalogue number.
    fs::path mixedSheet() {
        auto bin = Pattern(60, 2048, 2);
        const auto one = Tone(100 * 588, 440);
        const auto two = Tone(90 * 588, 550);
        bin.insert(bin.end(), one.begin(), one.end());
        bin.insert(bin.end(), two.begin(), two.end());
        Write(volume() / "mixed.bin", bin);
        std::ofstream(volume() / "mixed.cue")
            << "CATALOG 0123456789012\nFILE \"mixed.bin\" BINARY\n"
               "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
               "  TRACK 02 AUDIO\n    FLAGS DCP PRE\n    ISRC GBABC2400001\n"
               "    INDEX 00 00:00:60\n    INDEX 01 00:01:10\n    INDEX 02 00:01:40\n"
               "  TRACK 03 AUDIO\n    INDEX 01 00:02:10\n";
        return volume() / "mixed.cue";
    }
};

TEST_F(DiscExportCliTest, TheCueSheetNamesTheBinItWasGiven) {
    const fs::path image = Write(volume() / "image.iso", Pattern(20, 2048, 3));
    ASSERT_EQ(onCd({"record", "cd0", image.string()}).exitCode, 0);
    fs::create_directories(dir_ / "out" / "sheets");
    const struct {
        fs::path bin, cue;
        std::string named;
    } cases[] = {
        {dir_ / "out" / "my album.bin", dir_ / "out" / "my album.cue", "my album.bin"},
        {dir_ / "out" / "data.bin", dir_ / "out" / "sheets" / "data.cue", "../data.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        exportBinCue(c.bin, c.cue);
        EXPECT_TRUE(ReadFile(c.cue).starts_with("FILE \"" + c.named + "\" BINARY\n"))
            << ReadFile(c.cue);
        // The distribution's tool finds the BIN the sheet names.
        if (c.named == "my album.bin") {
            EXPECT_EQ(Shell("cd out && bchunk 'my album.bin' 'my album.cue' split >/dev/null"), 0);
        }
    }
}

TEST_F(DiscExportCliTest, AnIsoImageOfAudioIsRefusedPlainly) {
    Write(volume() / "a.bin", Tone(30 * 588, 440));
    std::ofstream(volume() / "a.cue")
        << "FILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    ASSERT_EQ(onCd({"record", "cd0", (volume() / "a.cue").string()}).exitCode, 0);
    const Outcome r = onCd({"disc", "cd0", "export", "--iso", (dir_ / "a.iso").string()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("track 1 is audio"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.iso"));
}

// The export of a mixed disc, recorded again, exports the same: every sector, every line.
TEST_F(DiscExportCliTest, ADiscRecordedFromItsExportExportsTheSame) {
    ASSERT_TRUE(Have("bchunk")) << "./run installs bchunk";
    const fs::path sheet = mixedSheet();
    ASSERT_EQ(onCd({"record", "cd0", sheet.string()}).exitCode, 0);
    fs::create_directories(volume() / "first");
    fs::create_directories(dir_ / "second");
    exportBinCue(volume() / "first" / "disc.bin", volume() / "first" / "disc.cue");
    const std::string cue = ReadFile(volume() / "first" / "disc.cue");
    EXPECT_EQ(cue, "CATALOG 0123456789012\n"
                   "FILE \"disc.bin\" BINARY\n"
                   "  TRACK 01 MODE1/2352\n"
                   "    INDEX 00 00:00:00\n"
                   "    INDEX 01 00:02:00\n"
                   "  TRACK 02 AUDIO\n"
                   "    FLAGS DCP PRE\n"
                   "    ISRC GBABC2400001\n"
                   "    INDEX 00 00:02:60\n"
                   "    INDEX 01 00:03:10\n"
                   "    INDEX 02 00:03:40\n"
                   "  TRACK 03 AUDIO\n"
                   "    INDEX 01 00:04:10\n");
    blankDisc();
    const Outcome again = onCd({"record", "cd0", (volume() / "first" / "disc.cue").string()});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    exportBinCue(dir_ / "second" / "disc.bin", dir_ / "second" / "disc.cue");
    EXPECT_EQ(ReadFile(dir_ / "second" / "disc.cue"), cue);
    EXPECT_TRUE(Read(dir_ / "second" / "disc.bin") == Read(volume() / "first" / "disc.bin"));

    // bchunk splits it from each track's index 1: the data track's user data and the audio as
    // the source had them.
    ASSERT_EQ(Shell("cd second && bchunk disc.bin disc.cue track >/dev/null"), 0);
    const auto source = Read(volume() / "mixed.bin");
    const auto data = Read(dir_ / "second" / "track01.iso");
    ASSERT_EQ(data.size(), size_t(60) * 2048);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), source.begin()));
    const auto audio = Read(dir_ / "second" / "track03.cdr");
    ASSERT_EQ(audio.size(), size_t(90) * 2352);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), source.end() - 90 * 2352));
}

// A disc of two sessions exports with its session marks and the gap between them, so the
// second session's image is found at the address it was made for.
TEST_F(DiscExportCliTest, TwoSessionsExportWithTheirLayout) {
    ASSERT_TRUE(Have("genisoimage") && Have("xorriso") && Have("bchunk"))
        << "./run installs genisoimage, xorriso and bchunk";
    fs::create_directories(dir_ / "one");
    fs::create_directories(dir_ / "two");
    std::ofstream(dir_ / "one" / "first.txt") << "the first session\n";
    std::ofstream(dir_ / "two" / "second.txt") << "the second session\n";
    ASSERT_EQ(Shell("genisoimage -quiet -r -o vol/one.iso one"), 0);
    const Outcome first = onCd({"record", "cd0", (volume() / "one.iso").string(), "--multi"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const Outcome info = onCd({"disc", "cd0", "info", "--json"});
    std::smatch next;
    const std::string infoText = info.out;
    ASSERT_TRUE(std::regex_search(infoText, next, std::regex("\"nextWritable\":(\\d+)")))
        << infoText;
    const std::string lba = next[1].str();
    ASSERT_EQ(Shell("genisoimage -quiet -r -C 0," + lba + " -o vol/two.iso two"), 0);
    const Outcome second = onCd({"record", "cd0", (volume() / "two.iso").string()});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;

    exportBinCue(dir_ / "disc.bin", dir_ / "disc.cue");
    const std::string cue = ReadFile(dir_ / "disc.cue");
    EXPECT_TRUE(cue.starts_with("REM SESSION 01\n")) << cue;
    std::smatch marks;
    ASSERT_TRUE(std::regex_search(
        cue, marks,
        std::regex("REM LEAD-OUT (\\d\\d):(\\d\\d):(\\d\\d)\nREM SESSION 02\nREM LEAD-IN "
                   "(\\d\\d):(\\d\\d):(\\d\\d)\nREM PREGAP (\\d\\d):(\\d\\d):(\\d\\d)\n  TRACK 02 "
                   "MODE1/2352\n    INDEX 01 (\\d\\d):(\\d\\d):(\\d\\d)\n")))
        << cue;
    const auto frames = [&](size_t at) {
        return (std::stoi(marks[at].str()) * 60 + std::stoi(marks[at + 1].str())) * 75 +
               std::stoi(marks[at + 2].str());
    };
    // Its place in the BIN, less the CD's first 150 blocks, plus the gaps before it.
    const int address = frames(10) - 150 + frames(1) + frames(4) + frames(7);
    EXPECT_EQ(std::to_string(address), lba);
    ASSERT_EQ(Shell("bchunk disc.bin disc.cue track >/dev/null"), 0);
    // The image was made for that address: xorriso reads it displaced back by as much.
    EXPECT_EQ(Shell("xorriso -displacement -" + std::to_string(address) +
                    " -indev track02.iso -find / -name second.txt 2>/dev/null | grep -q second"),
              0);
}

} // namespace
} // namespace kilnar_test
