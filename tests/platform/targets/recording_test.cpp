// Sequential recording: mixed block sizes read back and exported, the address rules, the
// data-length rule, sessions, and what the disc and track information say meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "recorder_session.h"

namespace targets_test {
namespace {

using targets::DiscStatus;
using targets::EmulatedRecorder;
using targets::MediumKind;
using targets::RecorderConfig;
namespace sense = targets::sense;

// A MODE SELECT(10) of the write-parameters page as MODE SENSE reports it, with the data
// block type (and multi-session field) changed.
Answer SelectWriteParameters(EmulatedRecorder& r, uint8_t dataBlockType, uint8_t multiSession = 0) {
    Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    list[8 + 3] = uint8_t((list[8 + 3] & 0x3F) | multiSession << 6);
    list[8 + 4] = uint8_t((list[8 + 4] & 0xF0) | dataBlockType);
    return Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list);
}

// A raw mode-1 sector around 2048 bytes of user data (sync, header, data, no parity).
std::vector<uint8_t> RawSector(const std::vector<uint8_t>& user, size_t size) {
    std::vector<uint8_t> raw(size, 0);
    std::fill(raw.begin() + 1, raw.begin() + 11, 0xFF);
    raw[15] = 1;
    std::copy(user.begin(), user.end(), raw.begin() + 16);
    return raw;
}

uint32_t BitwiseEdc(const uint8_t* data, size_t length) {
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
    }
    return crc;
}

uint8_t GfMultiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            product ^= a;
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    }
    return product;
}

// Every P and Q codeword of a mode-1 sector is a Reed-Solomon codeword with roots 1 and
// alpha (= 2): both syndromes vanish. P: 86 columns of 26 symbols; Q: 52 diagonals of 45.
bool ParityHolds(const uint8_t* sector) {
    const uint8_t* from = sector + 12;
    const auto check = [&](size_t codewords, size_t symbols, auto position) {
        for (size_t m = 0; m < codewords; ++m) {
            uint8_t s0 = 0;
            uint8_t s1 = 0;
            for (size_t k = 0; k < symbols; ++k) {
                const uint8_t c = from[position(m, k)];
                s0 ^= c;
                s1 = uint8_t(GfMultiply(s1, 2) ^ c); // Horner: first symbol, highest power
            }
            if (s0 || s1)
                return false;
        }
        return true;
    };
    const bool p = check(86, 26, [](size_t m, size_t k) { return m + 86 * k; });
    const bool q = check(52, 45, [](size_t m, size_t k) {
        if (k >= 43) // the two parity symbols follow the 2236 bytes the diagonals cover
            return 2236 + m + (k - 43) * 52;
        return ((m >> 1) * 86 + (m & 1) + k * 88) % 2236;
    });
    return p && q;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("kilnar-recording-" + std::to_string(::getpid()));
};

TEST_F(RecordingTest, MixedBlockSizesReadBackAndExport) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    // The pre-gap of track 1 in 2048-byte blocks, then one run per block size.
    ASSERT_TRUE(Out(r, Write10(-150, 150), Pattern(-150, 150, 2048)).good());
    std::vector<uint8_t> userData; // of LBA 0 onwards
    int64_t lba = 0;
    struct Run {
        uint8_t dataBlockType;
        uint32_t blockSize;
    };
    for (const Run run : {Run{8, 2048}, Run{11, 2056}, Run{9, 2336}, Run{0, 2352}, Run{2, 2448}}) {
        SCOPED_TRACE(run.blockSize);
        ASSERT_TRUE(SelectWriteParameters(r, run.dataBlockType).good());
        EXPECT_EQ(r.state().writeBlockSize, run.blockSize);
        std::vector<uint8_t> data;
        for (int i = 0; i < 3; ++i) {
            const auto user = Pattern(lba + i, 1, 2048);
            userData.insert(userData.end(), user.begin(), user.end());
            std::vector<uint8_t> block;
            if (run.blockSize == 2048) {
                block = user;
            } else if (run.blockSize >= 2352) {
                block = RawSector(user, run.blockSize);
            } else { // mode 2: 8-byte subheader, then user data
                block.assign(run.blockSize, 0x5A);
                std::copy(user.begin(), user.end(), block.begin() + 8);
            }
            data.insert(data.end(), block.begin(), block.end());
        }
        const Answer w = Out(r, Write10(lba, 3), data);
        ASSERT_TRUE(w.good()) << w.sense().asc;
        EXPECT_EQ(w.outcome.bytesMoved, 3 * run.blockSize);
        lba += 3;
    }
    EXPECT_EQ(r.state().nextWritable, 15);

    const Answer read = In(r, Read10(0, 15), 15 * 2048);
    ASSERT_TRUE(read.good());
    EXPECT_EQ(read.data, userData);

    ASSERT_TRUE(Execute(r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good());
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(r.exportIso(dir_ / "disc.iso"));
    EXPECT_EQ(ReadFile(dir_ / "disc.iso"), userData);

    ASSERT_TRUE(r.exportBinCue(dir_ / "disc.bin", dir_ / "disc.cue"));
    std::ifstream cue(dir_ / "disc.cue");
    std::stringstream cueText;
    cueText << cue.rdbuf();
    EXPECT_EQ(cueText.str(), "FILE \"disc.bin\" BINARY\n"
                             "  TRACK 01 MODE1/2352\n"
                             "    INDEX 00 00:00:00\n"
                             "    INDEX 01 00:02:00\n");
    const auto bin = ReadFile(dir_ / "disc.bin");
    ASSERT_EQ(bin.size(), size_t(165) * 2352);
    // LBA 0 was written as 2048 bytes: the drive made the mode-1 sector around it.
    const uint8_t* sector0 = &bin[150 * 2352];
    EXPECT_EQ(sector0[0], 0x00);
    EXPECT_EQ(sector0[1], 0xFF);
    EXPECT_EQ(sector0[12], 0x00); // 00:02:00 in BCD
    EXPECT_EQ(sector0[13], 0x02);
    EXPECT_EQ(sector0[14], 0x00);
    EXPECT_EQ(sector0[15], 1);
    EXPECT_TRUE(std::equal(userData.begin(), userData.begin() + 2048, sector0 + 16));
    // The error detection code covers sync, header and data; a CRC over them and itself is 0.
    EXPECT_EQ(BitwiseEdc(sector0, 2064 + 4), 0u);
    EXPECT_NE(BitwiseEdc(sector0, 2064), 0u);
    EXPECT_TRUE(ParityHolds(sector0));
    std::vector<uint8_t> damaged(sector0, sector0 + 2352);
    damaged[100] ^= 1;
    EXPECT_FALSE(ParityHolds(damaged.data()));
    // The mode-2 form-1 sector (LBA 3, 2056 bytes): EDC over subheader and data.
    const uint8_t* sector3 = &bin[153 * 2352];
    EXPECT_EQ(sector3[15], 2);
    EXPECT_EQ(BitwiseEdc(sector3 + 16, 2056 + 4), 0u);
    // A raw block goes out as it came in.
    const uint8_t* sector9 = &bin[159 * 2352];
    EXPECT_TRUE(
        std::equal(userData.begin() + 9 * 2048, userData.begin() + 10 * 2048, sector9 + 16));
}

TEST_F(RecordingTest, DvdRecordsFromZeroIn2048ByteBlocks) {
    for (MediumKind kind : {MediumKind::DvdMinusR, MediumKind::DvdPlusR}) {
        RecorderConfig config;
        config.medium = kind;
        EmulatedRecorder r(config);
        TakePowerOnAttention(r);
        ASSERT_TRUE(SelectWriteParameters(r, 0).good()); // raw: no meaning for DVD
        EXPECT_EQ(r.state().writeBlockSize, 2048u);
        EXPECT_EQ(Out(r, Write10(-150, 1), Pattern(-150, 1, 2048)).sense(),
                  sense::kInvalidAddressForWrite);
        ASSERT_TRUE(Out(r, Write10(0, 4), Pattern(0, 4, 2048)).good());
        EXPECT_EQ(In(r, Read10(0, 4), 4 * 2048).data, Pattern(0, 4, 2048));
    }
}

TEST_F(RecordingTest, WritesOnlyAtTheNextWritableAddress) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    EXPECT_EQ(Out(r, Write10(0, 1), Pattern(0, 1, 2048)).sense(), sense::kInvalidAddressForWrite);
    ASSERT_TRUE(Out(r, Write10(-150, 2), Pattern(-150, 2, 2048)).good());
    EXPECT_EQ(Out(r, Write10(-150, 1), Pattern(-150, 1, 2048)).sense(),
              sense::kInvalidAddressForWrite); // write-once: no rewriting
    EXPECT_EQ(Out(r, Write10(-147, 1), Pattern(-147, 1, 2048)).sense(),
              sense::kInvalidAddressForWrite); // no gaps
    EXPECT_TRUE(Out(r, Write10(-148, 1), Pattern(-148, 1, 2048)).good());
    EXPECT_EQ(r.state().nextWritable, -147);
}

TEST_F(RecordingTest, DataNotMatchingTheTransferLengthMovesWholeBlocksOnly) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    // Three and a half blocks for a transfer of four: three are recorded.
    auto data = Pattern(-150, 4, 2048);
    data.resize(3 * 2048 + 1024);
    const Answer shortData = Out(r, Write10(-150, 4), data);
    EXPECT_TRUE(shortData.good());
    EXPECT_EQ(shortData.outcome.bytesMoved, 3u * 2048);
    EXPECT_EQ(r.state().nextWritable, -147);
    // Five blocks for a transfer of two: two are recorded.
    const Answer longData = Out(r, Write10(-147, 2), Pattern(-147, 5, 2048));
    EXPECT_TRUE(longData.good());
    EXPECT_EQ(longData.outcome.bytesMoved, 2u * 2048);
    EXPECT_EQ(r.state().nextWritable, -145);
}

TEST_F(RecordingTest, TrackAndDiscInformationFollowTheRecording) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    const auto trackInfo = [&](uint8_t track) {
        return In(r, WithAllocation({0x52, 1, 0, 0, 0, track, 0, 0, 0, 0}, 48), 48);
    };
    const auto discStatus = [&] {
        return In(r, WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34), 34).data.at(2);
    };
    Answer blank = trackInfo(1);
    ASSERT_TRUE(blank.good());
    EXPECT_EQ(int32_t(Be32(blank.data, 12)), -150);  // next writable address
    EXPECT_EQ(Be32(blank.data, 16), 359'849u + 150); // free blocks: 80 minutes
    EXPECT_EQ(blank.data[7] & 1, 1);                 // NWA valid
    EXPECT_EQ(discStatus(), 0x00);                   // empty session, blank disc

    ASSERT_TRUE(Out(r, Write10(-150, 160), Pattern(-150, 160, 2048)).good());
    EXPECT_EQ(discStatus(), 0x05); // incomplete session, appendable
    ASSERT_TRUE(Execute(r, {0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}).good());
    Answer next = trackInfo(2); // the invisible track after the closed one
    ASSERT_TRUE(next.good());
    EXPECT_EQ(Be32(next.data, 8), 10u);
    EXPECT_EQ(Be32(next.data, 12), 10u);

    const Answer toc = In(r, WithAllocation({0x43, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 64), 64);
    ASSERT_TRUE(toc.good());
    EXPECT_EQ(Be16(toc.data, 0), 18); // two descriptors
    EXPECT_EQ(toc.data[6], 1);        // track 1 ...
    EXPECT_EQ(Be32(toc.data, 8), 0u); // ... starts at 0 (its pre-gap before)
    EXPECT_EQ(toc.data[14], 0xAA);    // lead-out
    EXPECT_EQ(Be32(toc.data, 16), 10u);

    ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(discStatus(), 0x0E); // complete session, complete disc
    EXPECT_EQ(r.state().discStatus, DiscStatus::Closed);
    const Answer capacity = In(r, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(Be32(capacity.data, 0), 9u);
    EXPECT_EQ(Be32(capacity.data, 4), 2048u);
}

TEST_F(RecordingTest, MultiSessionLeavesTheDiscAppendableAfterTheSessionGap) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    ASSERT_TRUE(SelectWriteParameters(r, 8, 3).good());
    ASSERT_TRUE(Out(r, Write10(-150, 160), Pattern(-150, 160, 2048)).good());
    ASSERT_TRUE(Execute(r, {0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(r.state().discStatus, DiscStatus::Appendable);
    EXPECT_EQ(r.state().nextWritable, 10 + 11'400);
    EXPECT_TRUE(Out(r, Write10(10 + 11'400, 1), Pattern(0, 1, 2048)).good());
}

TEST_F(RecordingTest, ModeSelectChecksEveryPageBeforeTakingAny) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    Answer sensed = In(r, {0x5A, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0}, 256);
    ASSERT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    const auto pageAt = [&](uint8_t code) {
        size_t at = 8;
        while (at + 2 <= list.size() && (list[at] & 0x3F) != code)
            at += 2 + list[at + 1];
        return at;
    };
    const size_t writeParameters = pageAt(0x05);
    const size_t capabilities = pageAt(0x2A);
    ASSERT_LT(capabilities, list.size());
    list[writeParameters + 4] = 0x0B; // write parameters: 2056-byte blocks ...
    list[capabilities + 3] ^= 0x01;   // ... but a capability the host cannot change
    const auto select = [&] {
        return Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list);
    };
    EXPECT_EQ(select().sense(), sense::kInvalidFieldInParameterList);
    EXPECT_EQ(r.state().writeBlockSize, 2048u); // nothing taken
    list[capabilities + 3] ^= 0x01;
    EXPECT_TRUE(select().good());
    EXPECT_EQ(r.state().writeBlockSize, 2056u);
    list[writeParameters + 4] = 0x01; // 2368-byte raw blocks are not offered
    EXPECT_EQ(select().sense(), sense::kInvalidFieldInParameterList);
    EXPECT_EQ(r.state().writeBlockSize, 2056u);
}

TEST_F(RecordingTest, ConfigurationReportsTheMediumProfile) {
    struct Case {
        MediumKind kind;
        uint16_t profile;
    };
    for (const Case c : {Case{MediumKind::None, 0}, Case{MediumKind::CdR, 0x0009},
                         Case{MediumKind::DvdMinusR, 0x0011}, Case{MediumKind::DvdPlusR, 0x001B}}) {
        RecorderConfig config;
        config.medium = c.kind;
        EmulatedRecorder r(config);
        TakePowerOnAttention(r);
        const Answer a = In(r, WithAllocation({0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512), 512);
        ASSERT_TRUE(a.good());
        EXPECT_EQ(Be16(a.data, 6), c.profile);
        EXPECT_EQ(Be32(a.data, 0), a.data.size() - 4);
        // The profile list comes first; the current profile is flagged in it.
        ASSERT_EQ(Be16(a.data, 8), 0x0000);
        int flagged = 0;
        for (size_t at = 12; at < 12u + a.data[11]; at += 4)
            if (a.data[at + 2] & 1) {
                ++flagged;
                EXPECT_EQ(Be16(a.data, at), c.profile);
            }
        EXPECT_EQ(flagged, c.profile ? 1 : 0);
    }
}

TEST_F(RecordingTest, TrayAndUnitAttention) {
    EmulatedRecorder r;
    TakePowerOnAttention(r);
    ASSERT_TRUE(Execute(r, {0x1E, 0, 0, 0, 1, 0}).good()); // prevent removal
    EXPECT_EQ(Execute(r, {0x1B, 0, 0, 0, 2, 0}).sense(), sense::kMediumRemovalPrevented);
    ASSERT_TRUE(Execute(r, {0x1E, 0, 0, 0, 0, 0}).good());
    ASSERT_TRUE(Execute(r, {0x1B, 0, 0, 0, 2, 0}).good()); // eject
    EXPECT_EQ(Execute(r, {0x00, 0, 0, 0, 0, 0}).sense(), sense::kMediumNotPresent);
    ASSERT_TRUE(Execute(r, {0x1B, 0, 0, 0, 3, 0}).good()); // load
    EXPECT_TRUE(In(r, {0x12, 0, 0, 0, 36, 0}, 36).good()); // inquiry does not see it
    EXPECT_EQ(Execute(r, {0x00, 0, 0, 0, 0, 0}).sense(), sense::kMediumMayHaveChanged);
    EXPECT_TRUE(Execute(r, {0x00, 0, 0, 0, 0, 0}).good());

    r.insertMedium(MediumKind::DvdPlusR);
    const Answer requestSense = In(r, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(requestSense.data.at(12), 0x28); // returned and cleared
    EXPECT_TRUE(Execute(r, {0x00, 0, 0, 0, 0, 0}).good());
    EXPECT_EQ(r.state().medium, MediumKind::DvdPlusR);
}

TEST_F(RecordingTest, InquiryShowsTheConfiguredIdentity) {
    RecorderConfig config;
    config.vendor = "ACME";
    config.product = "BURNER 9000";
    config.revision = "2.1";
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    const Answer a = In(r, {0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(a.data.size(), 36u);
    EXPECT_EQ(a.data[0], 5);
    EXPECT_EQ(a.data[1], 0x80);
    EXPECT_EQ(std::string(a.data.begin() + 8, a.data.end()), "ACME    BURNER 9000     2.1 ");
    EXPECT_EQ(r.identity().peripheralType, 5);
    EXPECT_EQ(r.identity().product, "BURNER 9000");
    EXPECT_EQ(EmulatedRecorder().identity().vendor, "KILNAR");
}

} // namespace
} // namespace targets_test
