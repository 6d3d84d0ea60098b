// Audio on the emulated CD recorder, read back as a drive presents it: the TOC's control
// nibbles and index-1 starts, track information, READ(10) refusing audio, READ CD and READ CD
// MSF (the parts of a sector and its sub-channel), READ SUB-CHANNEL (catalogue number, ISRC),
// the full TOC and the ATIP; and all of it kept in the store across a restart.
#include <gtest/gtest.h>

#include <string>

#include "cd_sectors.h"
#include "cue_sheets.h"
#include "raw_sector.h"
#include "stored_disc_fixture.h"

namespace targets_test {
namespace {

using targets::EmulatedRecorder;
namespace sense = targets::sense;

constexpr uint8_t kPreEmphasis = 0x10; // CTL bit 0, in the entry's high nibble
const std::string kIsrc = "USABC9900001";
const std::string kCatalogue = "0123456789012";

// Track 1: mode 1 from the pre-gap at -150, index 1 at 0 to 19. Track 2: audio with
// pre-emphasis and an ISRC, its own pre-gap at 20, index 1 at 22, index 2 at 26, to 29.
std::vector<std::vector<uint8_t>> DataThenAudioWithCodes() {
    const uint8_t audio = kAudio | kPreEmphasis;
    const auto text = [](uint8_t adr, uint8_t track, const std::string& chars) {
        std::vector<uint8_t> e{adr, track};
        e.insert(e.end(), chars.begin(), chars.end());
        return e;
    };
    std::vector<uint8_t> catalogueFirst{0x02};
    catalogueFirst.insert(catalogueFirst.end(), kCatalogue.begin(), kCatalogue.begin() + 7);
    std::vector<uint8_t> catalogueSecond{0x02};
    catalogueSecond.insert(catalogueSecond.end(), kCatalogue.begin() + 7, kCatalogue.end());
    catalogueSecond.push_back(0);
    return {catalogueFirst,
            catalogueSecond,
            Entry(kData, 0, 0, kMode1, -150),
            Entry(kData, 1, 0, kMode1, -150),
            Entry(kData, 1, 1, kMode1, 0),
            text(0x03, 2, kIsrc.substr(0, 6)),
            text(0x03, 2, kIsrc.substr(6)),
            Entry(audio, 2, 0, kAudioForm, 20),
            Entry(audio, 2, 1, kAudioForm, 22),
            Entry(audio, 2, 2, kAudioForm, 26),
            Entry(audio, 0xAA, 1, kAudioForm, 30)};
}

std::vector<uint8_t> ReadCd(int64_t lba, uint32_t count, uint8_t expected, uint8_t parts,
                            uint8_t subchannel = 0) {
    const uint32_t a = uint32_t(int32_t(lba));
    return {0xBE,
            uint8_t(expected << 2),
            uint8_t(a >> 24),
            uint8_t(a >> 16),
            uint8_t(a >> 8),
            uint8_t(a),
            uint8_t(count >> 16),
            uint8_t(count >> 8),
            uint8_t(count),
            parts,
            subchannel,
            0};
}

constexpr uint8_t kAny = 0, kCdDa = 1, kModeOne = 2;
constexpr uint8_t kUserData = 0x10, kEverything = 0xF8; // sync, all headers, user data, EDC/ECC

class AudioReadsTest : public StoredDiscFixture {
protected:
    const std::vector<uint8_t> audio_ = Pattern(20, 10, 2352);

    // The disc above, recorded session at once and its session closed.
    void record() {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteType(r, kSessionAtOnce).good());
        ASSERT_TRUE(SendCueSheet(r, Sheet(DataThenAudioWithCodes())).good());
        ASSERT_TRUE(Out(r, Write10(-150, 170), Pattern(-150, 170, 2048)).good());
        ASSERT_TRUE(Out(r, Write10(20, 10), audio_).good());
        ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());
    }
};

TEST_F(AudioReadsTest, TheTocAndTrackInformationPresentAudioAsAudio) {
    record();
    EmulatedRecorder r(config()); // what the store kept
    TakePowerOnAttention(r);
    const Answer toc = In(r, WithAllocation({0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 256), 256);
    ASSERT_TRUE(toc.good());
    ASSERT_EQ(toc.data.size(), 4u + 3 * 8);
    // ADR 1 with each track's control: data; audio with pre-emphasis; the lead-out the last's.
    EXPECT_EQ(toc.data[5], 0x14);
    EXPECT_EQ(toc.data[13], 0x11);
    EXPECT_EQ(toc.data[21], 0x11);
    EXPECT_EQ(Be32(toc.data, 8), 0u);   // track 1 at LBA 0
    EXPECT_EQ(Be32(toc.data, 16), 22u); // track 2 at its index 1, not its pre-gap
    EXPECT_EQ(Be32(toc.data, 24), 30u);

    const struct {
        uint8_t track;
        uint8_t trackMode;
        uint8_t dataMode;
        uint32_t start;
        uint32_t size;
    } tracks[] = {{1, 0x4, 0x1, 0, 20}, {2, 0x1, 0xF, 22, 8}};
    for (const auto& t : tracks) {
        SCOPED_TRACE(int(t.track));
        const Answer info = In(r, {0x52, 1, 0, 0, 0, t.track, 0, 0, 48, 0}, 48);
        ASSERT_TRUE(info.good());
        EXPECT_EQ(info.data[5] & 0x0F, t.trackMode);
        EXPECT_EQ(info.data[6] & 0x0F, t.dataMode);
        EXPECT_EQ(Be32(info.data, 8), t.start);
        EXPECT_EQ(Be32(info.data, 24), t.size);
    }
    // By address a track's pre-gap is still the track's.
    const Answer byLba = In(r, {0x52, 0, 0, 0, 0, 21, 0, 0, 48, 0}, 48);
    ASSERT_TRUE(byLba.good());
    EXPECT_EQ(byLba.data[2], 2);
}

TEST_F(AudioReadsTest, ReadTenRefusesAudioAndReadCdGivesEachSectorAsItIs) {
    record();
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    EXPECT_TRUE(In(r, Read10(19, 1), 2048).good());
    EXPECT_EQ(In(r, Read10(19, 2), 2 * 2048).sense(), sense::kIllegalModeForThisTrack);
    EXPECT_EQ(In(r, Read10(25, 1), 2048).sense(), sense::kIllegalModeForThisTrack);

    // Audio: its 2352 bytes, sample-exact, whatever else is asked for.
    const Answer music = In(r, ReadCd(20, 10, kCdDa, kEverything), 10 * 2352);
    ASSERT_TRUE(music.good());
    EXPECT_EQ(music.data, audio_);
    EXPECT_EQ(In(r, ReadCd(20, 1, kModeOne, kUserData), 2352).sense(),
              sense::kIllegalModeForThisTrack);
    // A data sector: the raw sector the drive made of the 2048 bytes, or only its user data.
    const Answer raw = In(r, ReadCd(5, 1, kAny, kEverything), 2352);
    ASSERT_TRUE(raw.good());
    const auto expected = targets::detail::MakeRawSector(5, Pattern(5, 1, 2048), 2048);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw.data.begin()));
    EXPECT_EQ(In(r, ReadCd(5, 1, kModeOne, kUserData), 2048).data, Pattern(5, 1, 2048));
    EXPECT_EQ(In(r, ReadCd(5, 1, kCdDa, kUserData), 2352).sense(), sense::kIllegalModeForThisTrack);
    // READ CD MSF of the same audio: 00:02:20 up to 00:02:30.
    const Answer byMsf = In(r, {0xB9, 0, 0, 0, 2, 20, 0, 2, 30, 0x10, 0, 0}, 10 * 2352);
    ASSERT_TRUE(byMsf.good());
    EXPECT_EQ(byMsf.data, audio_);
    // A buffer for fewer blocks than asked gets the whole blocks it holds.
    EXPECT_EQ(In(r, ReadCd(20, 10, kCdDa, kUserData), 3 * 2352 + 100).data.size(), 3u * 2352);
}

TEST_F(AudioReadsTest, TheSubChannelTellsTrackIndexAndTimeOfEveryBlock) {
    record();
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    const struct {
        int64_t lba;
        uint8_t control;
        uint8_t track;
        uint8_t index;
        uint8_t relative[3]; // BCD
        bool pause;
    } blocks[] = {
        {-1, 0x4, 0x01, 0x00, {0, 0, 0x01}, true},  {0, 0x4, 0x01, 0x01, {0, 0, 0}, false},
        {21, 0x1, 0x02, 0x00, {0, 0, 0x01}, true},  {23, 0x1, 0x02, 0x01, {0, 0, 0x01}, false},
        {27, 0x1, 0x02, 0x02, {0, 0, 0x05}, false},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.lba);
        // Raw P-W after the user data: P marks the pause; Q in bit 6 of each byte.
        const Answer a = In(r, ReadCd(b.lba, 1, kAny, kUserData, 1), 2352 + 96);
        ASSERT_TRUE(a.good());
        ASSERT_GE(a.data.size(), 96u);
        const uint8_t* sub = &a.data[a.data.size() - 96];
        targets::detail::QChannel q{};
        for (size_t bit = 0; bit < 96; ++bit) {
            EXPECT_EQ((sub[bit] & 0x80) != 0, b.pause) << "bit " << bit;
            if (sub[bit] & 0x40)
                q[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
        EXPECT_EQ(q[0], uint8_t(b.control << 4 | 1));
        EXPECT_EQ(q[1], b.track);
        EXPECT_EQ(q[2], b.index);
        EXPECT_EQ(q[3], b.relative[0]);
        EXPECT_EQ(q[4], b.relative[1]);
        EXPECT_EQ(q[5], b.relative[2]);
        const int64_t frames = b.lba + 150;
        EXPECT_EQ(q[9], uint8_t((frames % 75 / 10) << 4 | frames % 75 % 10));
        EXPECT_EQ(uint16_t(q[10] << 8 | q[11]), targets::detail::QCrc(std::span(q).first(10)));
        // Formatted Q: the same ten bytes.
        const Answer formatted = In(r, ReadCd(b.lba, 1, kAny, 0, 2), 16);
        ASSERT_TRUE(formatted.good());
        EXPECT_TRUE(std::equal(q.begin(), q.begin() + 10, formatted.data.begin()));
    }
}

TEST_F(AudioReadsTest, CatalogueNumberIsrcFullTocAndAtipReadBack) {
    record();
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    const Answer catalogue = In(r, {0x42, 0, 0x40, 2, 0, 0, 0, 0, 24, 0}, 24);
    ASSERT_TRUE(catalogue.good());
    EXPECT_EQ(catalogue.data[8] & 0x80, 0x80); // MCVAL
    EXPECT_EQ(std::string(catalogue.data.begin() + 9, catalogue.data.begin() + 22), kCatalogue);
    const Answer isrc = In(r, {0x42, 0, 0x40, 3, 0, 0, 2, 0, 24, 0}, 24);
    ASSERT_TRUE(isrc.good());
    EXPECT_EQ(isrc.data[6], 2);
    EXPECT_EQ(isrc.data[8] & 0x80, 0x80); // TCVAL
    EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), kIsrc);
    const Answer noIsrc = In(r, {0x42, 0, 0x40, 3, 0, 0, 1, 0, 24, 0}, 24);
    ASSERT_TRUE(noIsrc.good());
    EXPECT_EQ(noIsrc.data[8] & 0x80, 0) << "track 1 has no ISRC";

    // Full TOC: A0 (first track 1), A1 (last track 2), A2 (lead-out at 30), tracks 1 and 2.
    const Answer full = In(r, WithAllocation({0x43, 0x02, 2, 0, 0, 0, 0, 0, 0, 0}, 512), 512);
    ASSERT_TRUE(full.good());
    ASSERT_EQ(full.data.size(), 4u + 5 * 11) << "a closed disc has no B0 point";
    const auto point = [&](size_t i) { return &full.data[4 + i * 11]; };
    EXPECT_EQ(point(0)[3], 0xA0);
    EXPECT_EQ(point(0)[8], 1);
    EXPECT_EQ(point(1)[3], 0xA1);
    EXPECT_EQ(point(1)[8], 2);
    EXPECT_EQ(point(2)[3], 0xA2);
    EXPECT_EQ((std::vector<uint8_t>{point(2)[8], point(2)[9], point(2)[10]}),
              (std::vector<uint8_t>{0, 2, 30}));
    EXPECT_EQ(point(4)[1], 0x11);
    EXPECT_EQ((std::vector<uint8_t>{point(4)[3], point(4)[8], point(4)[9], point(4)[10]}),
              (std::vector<uint8_t>{2, 0, 2, 22}));

    const Answer atip = In(r, WithAllocation({0x43, 0x02, 4, 0, 0, 0, 0, 0, 0, 0}, 28), 28);
    ASSERT_TRUE(atip.good());
    EXPECT_EQ((std::vector<uint8_t>{atip.data[8], atip.data[9], atip.data[10]}),
              (std::vector<uint8_t>{97, 26, 66}));
}

TEST_F(AudioReadsTest, TrackAtOnceTakesTheTrackModeIsrcAndCatalogueFromTheWriteParameters) {
    {
        EmulatedRecorder r(config());
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteParameters(r, [](uint8_t* page) {
                        page[3] = 0x02; // audio, digital copy permitted
                        page[4] = 0x00; // raw 2352-byte blocks
                        page[16] = 0x80;
                        std::copy(kCatalogue.begin(), kCatalogue.end(), page + 17);
                        page[32] = 0x80;
                        std::copy(kIsrc.begin(), kIsrc.end(), page + 33);
                    }).good());
        ASSERT_TRUE(Out(r, Write10(-150, 160), Pattern(-150, 160, 2352)).good());
        ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());
    }
    EmulatedRecorder r(config());
    TakePowerOnAttention(r);
    const Answer toc = In(r, WithAllocation({0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 256), 256);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(toc.data[5], 0x12); // ADR 1, audio with digital copy permitted
    EXPECT_EQ(In(r, Read10(0, 1), 2048).sense(), sense::kIllegalModeForThisTrack);
    const Answer isrc = In(r, {0x42, 0, 0x40, 3, 0, 0, 1, 0, 24, 0}, 24);
    ASSERT_TRUE(isrc.good());
    EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), kIsrc);
    const Answer catalogue = In(r, {0x42, 0, 0x40, 2, 0, 0, 0, 0, 24, 0}, 24);
    ASSERT_TRUE(catalogue.good());
    EXPECT_EQ(std::string(catalogue.data.begin() + 9, catalogue.data.begin() + 22), kCatalogue);
}

} // namespace
} // namespace targets_test
