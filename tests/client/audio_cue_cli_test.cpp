// The CUE sheets people have, recorded on a CD-R through kilnard and the CLI and read back
// with `kilnar verify` sample by sample: one BIN of data and audio, one WAVE file per track
// (made by sox), tracks at offsets the driver cannot address, big-endian samples, generated
// gaps, later indexes, flags, ISRC and catalogue number.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "audio_cd_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

class AudioCueCliTest : public AudioCdFixture {
public:
    // The answer of a CDB through `kilnar scsi`, as bytes.
    std::vector<uint8_t> scsiRead(const std::string& cdb, size_t length) {
        const Outcome r = onCd({"scsi", "cd0", cdb, "--read", std::to_string(length), "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto json = nlohmann::json::parse(r.out, nullptr, false);
        std::vector<uint8_t> bytes;
        const std::string hex = json.is_object() ? json.value("data", "") : "";
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // A WAVE file of `frames` stereo frames made by sox: a sine at `hertz`.
    fs::path soxTone(const std::string& name, size_t frames, int hertz) {
        const fs::path path = volume() / name;
        const std::string command = "sox -n -r 44100 -c 2 -b 16 -e signed-integer '" +
                                    path.string() + "' synth " + std::to_string(frames) +
                                    "s sine " + std::to_string(hertz) + " 2>/dev/null";
        EXPECT_EQ(Shell(command), 0) << command;
        return path;
    }
};

struct SheetCase {
    const char* name;
    std::function<std::string(AudioCueCliTest&)> make; // writes the files, returns the sheet
    bool staged;                                       // read from a staged copy
    std::vector<uint8_t> controls;                     // the TOC's ADR/control byte per track
};

TEST_F(AudioCueCliTest, EveryFormOfSheetRecordsAndVerifiesSampleBySample) {
    ASSERT_TRUE(Have("sox")) << "./run installs sox";
    const SheetCase cases[] = {
        {"one BIN: raw data, then audio with its pre-gap in the file",
         [](AudioCueCliTest& t) {
             auto bin = RawModeOne(Pattern(983, 2048, 4), 0);
             const auto tone = Tone(300 * 588, 440);
             bin.insert(bin.end(), tone.begin(), tone.end());
             Write(t.volume() / "mixed.bin", bin);
             return std::string("FILE \"mixed.bin\" BINARY\n"
                                "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 00 00:13:08\n"
                                "    INDEX 01 00:15:08\n");
         },
         false,
         {0x14, 0x10}},
        {"one WAVE file per track, as rippers write them",
         [](AudioCueCliTest& t) {
             // Lengths that are no whole number of sectors: each last sector is padded.
             t.soxTone("01 one.wav", 100 * 588 + 17, 330);
             t.soxTone("02 two.wav", 80 * 588 + 301, 550);
             return std::string("CATALOG 0123456789012\n"
                                "REM GENRE Test\nREM COMMENT \"made by sox\"\n"
                                "FILE \"01 one.wav\" WAVE\n"
                                "  TRACK 01 AUDIO\n    FLAGS DCP\n    ISRC USABC9900001\n"
                                "    INDEX 01 00:00:00\n    INDEX 02 00:00:40\n"
                                "    POSTGAP 00:00:10\n"
                                "FILE \"02 two.wav\" WAVE\n"
                                "  TRACK 02 AUDIO\n    FLAGS PRE\n    PREGAP 00:01:00\n"
                                "    INDEX 01 00:00:00\n");
         },
         true,
         {0x12, 0x11}},
        {"mode 2 data off the 512-byte grid, then audio in one BIN",
         [](AudioCueCliTest& t) {
             auto bin = Pattern(7, 2336, 8);
             const auto tone = Tone(50 * 588, 1000);
             bin.insert(bin.end(), tone.begin(), tone.end());
             Write(t.volume() / "xa.bin", bin);
             return std::string("FILE \"xa.bin\" BINARY\n"
                                "  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    INDEX 01 00:00:07\n");
         },
         true,
         {0x14, 0x10}},
        {"big-endian samples (MOTOROLA)",
         [](AudioCueCliTest& t) {
             auto pcm = Tone(40 * 588, 660);
             for (size_t i = 0; i + 1 < pcm.size(); i += 2)
                 std::swap(pcm[i], pcm[i + 1]);
             Write(t.volume() / "be.raw", pcm);
             return std::string("FILE \"be.raw\" MOTOROLA\n"
                                "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
         },
         true,
         {0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sheet = volume() / "disc.cue";
        std::ofstream(sheet) << c.make(*this);
        const Outcome recorded = onCd({"record", "cd0", sheet.string()});
        ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
        EXPECT_EQ(recorded.out.find("Staged the tracks") != std::string::npos, c.staged)
            << recorded.out;
        // The staged copy went with the job.
        for (const auto& entry : fs::directory_iterator(volume()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".kilnar-staged"))
                << entry.path();
        const Outcome verified = onCd({"verify", "cd0", sheet.string()});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("sample by sample"), std::string::npos) << verified.out;

        const auto toc = scsiRead("43000000000000010000", 256);
        ASSERT_EQ(toc.size(), 4 + 8 * (c.controls.size() + 1));
        for (size_t i = 0; i < c.controls.size(); ++i)
            EXPECT_EQ(toc[4 + 8 * i + 1], c.controls[i]) << "track " << i + 1;
        EXPECT_EQ(toc[8] << 24 | toc[9] << 16 | toc[10] << 8 | toc[11], 0) << "track 1 at LBA 0";
        blankDisc();
    }
}

// The catalogue number, ISRC, flags and later indexes of the sheet are on the disc, as READ
// SUB-CHANNEL and READ CD read them; before, the job dropped them without a word.
TEST_F(AudioCueCliTest, CatalogueIsrcAndIndexesOfTheSheetReachTheDisc) {
    Write(volume() / "a.bin", Tone(120 * 588, 440));
    std::ofstream(volume() / "a.cue") << "CATALOG 4006381333931\nFILE \"a.bin\" BINARY\n"
                                         "  TRACK 01 AUDIO\n    ISRC DEA123456789\n"
                                         "    INDEX 01 00:00:00\n    INDEX 02 00:01:00\n";
    const Outcome recorded = onCd({"record", "cd0", (volume() / "a.cue").string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const auto catalogue = scsiRead("42004002000000001800", 24);
    ASSERT_EQ(catalogue.size(), 24u);
    EXPECT_EQ(catalogue[8] & 0x80, 0x80);
    EXPECT_EQ(std::string(catalogue.begin() + 9, catalogue.begin() + 22), "4006381333931");
    const auto isrc = scsiRead("42004003000001001800", 24);
    ASSERT_EQ(isrc.size(), 24u);
    EXPECT_EQ(std::string(isrc.begin() + 9, isrc.begin() + 21), "DEA123456789");
    // READ CD of LBA 80 with formatted Q: track 1, index 2.
    const auto q = scsiRead("be000000005000000110020000", 2352 + 16);
    ASSERT_EQ(q.size(), 2352u + 16);
    EXPECT_EQ(q[2352 + 1], 0x01);
    EXPECT_EQ(q[2352 + 2], 0x02);

    // One sample that differs from the source is found where it is.
    const Outcome same = onCd({"verify", "cd0", (volume() / "a.cue").string()});
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
    auto changed = Read(volume() / "a.bin");
    changed[50 * 2352 + 6] ^= 0x01;
    Write(volume() / "a.bin", changed);
    const Outcome differs = onCd({"verify", "cd0", (volume() / "a.cue").string()});
    EXPECT_EQ(differs.exitCode, 1) << differs.out << differs.err;
    EXPECT_NE(differs.out.find("block 50 (track 1) differs from the source at sample 1 (right)"),
              std::string::npos)
        << differs.out;
}

// CD-TEXT of TITLE, PERFORMER and SONGWRITER lines, or of a CDTEXTFILE, goes into the lead-in
// and reads back through READ TOC format 5; before, the job dropped it without a word.
TEST_F(AudioCueCliTest, CdTextOfTheSheetReadsBackFromTheLeadIn) {
    Write(volume() / "a.bin", Tone(40 * 588, 440));
    std::ofstream(volume() / "a.cue")
        << "TITLE \"An Album\"\nPERFORMER \"The Band\"\nFILE \"a.bin\" BINARY\n"
           "  TRACK 01 AUDIO\n    TITLE \"First\"\n    INDEX 01 00:00:00\n"
           "  TRACK 02 AUDIO\n    TITLE \"Second Song\"\n    SONGWRITER Writer\n"
           "    INDEX 01 00:00:20\n";
    const Outcome r = onCd({"record", "cd0", (volume() / "a.cue").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto text = scsiRead("43000500000000100000", 4096);
    ASSERT_GE(text.size(), 4u + 18);
    ASSERT_EQ((text.size() - 4) % 18, 0u);
    // Each pack type's characters, one after another, with their CRCs right.
    std::map<uint8_t, std::string> byType;
    for (size_t at = 4; at < text.size(); at += 18) {
        uint16_t crc = 0;
        for (size_t i = 0; i < 16; ++i) {
            crc ^= uint16_t(text[at + i] << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        EXPECT_EQ(uint16_t(~crc), uint16_t(text[at + 16] << 8 | text[at + 17])) << at;
        byType[text[at]].append(text.begin() + long(at) + 4, text.begin() + long(at) + 16);
    }
    EXPECT_TRUE(byType[0x80].starts_with(std::string("An Album\0First\0Second Song\0", 27)))
        << byType[0x80];
    EXPECT_TRUE(byType[0x81].starts_with(std::string("The Band\0\0\0", 11)));
    EXPECT_TRUE(byType[0x82].starts_with(std::string("\0\0Writer\0", 9)));
    EXPECT_TRUE(byType.contains(0x8F)) << "the size information";

    // The same packs as a CDTEXTFILE (as READ TOC format 5 gave them) read back unchanged.
    Write(volume() / "a.cdt", text);
    std::ofstream(volume() / "b.cue") << "CDTEXTFILE \"a.cdt\"\nFILE \"a.bin\" BINARY\n"
                                         "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                         "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n";
    blankDisc();
    const Outcome again = onCd({"record", "cd0", (volume() / "b.cue").string()});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(scsiRead("43000500000000100000", 4096), text);
}

// A WAVE file that is not CD audio is refused before the job, saying what it is.
TEST_F(AudioCueCliTest, AWaveFileOfAnotherFormatIsRefusedSayingWhatItIs) {
    ASSERT_TRUE(Have("sox")) << "./run installs sox";
    const struct {
        const char* sox;
        const char* what;
    } cases[] = {
        {"-r 22050 -c 1 -b 16 -e signed-integer", "22050 Hz, 1 channel, 16-bit PCM"},
        {"-r 44100 -c 2 -b 24 -e signed-integer", "44100 Hz, 2 channels, 24-bit PCM"},
        {"-r 44100 -c 2 -b 32 -e floating-point", "its samples are not PCM (format tag 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sox);
        const fs::path wave = volume() / "other.wav";
        ASSERT_EQ(Shell(std::string("sox -n ") + c.sox + " '" + wave.string() +
                        "' synth 0.5 sine 440 2>/dev/null"),
                  0);
        std::ofstream(volume() / "other.cue")
            << "FILE \"other.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
        const Outcome r = onCd({"record", "cd0", (volume() / "other.cue").string()});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    }
    const Outcome info = onCd({"disc", "cd0", "info", "--json"});
    EXPECT_NE(info.out.find("\"state\":\"blank\""), std::string::npos) << info.out;
}

// A track table may name any offset: what the driver cannot address is read from a staged copy.
TEST_F(AudioCueCliTest, ATrackTableAtAnyOffsetRecordsFromAStagedCopy) {
    auto bytes = Pattern(1, 100, 9);
    const auto blocks = Pattern(20, 2048, 5);
    bytes.insert(bytes.end(), blocks.begin(), blocks.end());
    const fs::path source = Write(volume() / "odd.img", bytes);
    std::ofstream(dir_ / "odd.tracks") << "1 2048 0 100 20\n";
    const std::string table = (dir_ / "odd.tracks").string();
    const Outcome r = onCd({"record", "cd0", source.string(), "--tracks", table});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Staged the tracks"), std::string::npos) << r.out;
    const Outcome verified = onCd({"verify", "cd0", source.string(), "--tracks", table});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("verified 20 blocks"), std::string::npos) << verified.out;
}

// `kilnar info` lists a CD's first track where the TOC has it: at LBA 0.
TEST_F(AudioCueCliTest, InfoListsTheFirstTrackAtLbaZeroAsTheTocDoes) {
    const fs::path image = Write(volume() / "image.iso", Pattern(30, 2048, 1));
    const Outcome recorded = onCd({"record", "cd0", image.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const Outcome info = onCd({"info", "cd0", "--json"});
    const auto json = nlohmann::json::parse(info.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << info.out << info.err;
    const auto& tracks = json.at("disc").at("tracks");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].at("start"), 0);
    EXPECT_EQ(tracks[0].at("blocks"), 30);
}

} // namespace
} // namespace kilnar_test
