// Every job selects the write parameters it needs: whatever an earlier job or another program
// left in the drive's write-parameters page does not reach the next recording.
#include <gtest/gtest.h>

#include "audio_cd_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

class WriteParametersCliTest : public AudioCdFixture {
public:
    // A session-at-once job of a CUE sheet with mixed block sizes.
    void recordMixedCue() {
        auto bin = Pattern(32, 2048, 3);
        const auto raw = RawModeOne(Pattern(64, 2048, 9), 32);
        bin.insert(bin.end(), raw.begin(), raw.end());
        Write(volume() / "mixed.bin", bin);
        std::ofstream(volume() / "mixed.cue") << "FILE \"mixed.bin\" BINARY\n"
                                                 "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                                 "  TRACK 02 MODE1/2352\n    INDEX 01 00:00:32\n";
        const Outcome r = onCd({"record", "cd0", (volume() / "mixed.cue").string()});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("session at once"), std::string::npos) << r.out;
    }

    // Another program's MODE SELECT of the write-parameters page: `writeType` and
    // `dataBlockType`, an audio track mode, and a next session allowed.
    void selectAsAnotherProgram(uint8_t writeType, uint8_t dataBlockType, bool testWrite = false) {
        std::vector<uint8_t> list(8 + 0x34, 0);
        uint8_t* page = &list[8];
        page[0] = 0x05;
        page[1] = 0x32;
        page[2] = uint8_t(0x40 | (testWrite ? 0x10 : 0) | writeType); // protection stays on
        page[3] = 0xC0; // multi-session 11b, audio track mode
        page[4] = dataBlockType;
        page[15] = 150;
        const fs::path file = Write(dir_ / "page.bin", list);
        const Outcome r = onCd({"scsi", "cd0", "55100000000000003c00", "--write", file.string()});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void selectSessionAtOnceRaw() { selectAsAnotherProgram(2, 0); }
    void selectTrackAtOnceRaw() { selectAsAnotherProgram(1, 0); }
    void selectTestWrite() { selectAsAnotherProgram(1, 8, true); }
};

TEST_F(WriteParametersCliTest, AnIsoRecordsWhateverTheLastJobOrProgramLeftInTheDrive) {
    const struct {
        const char* name;
        void (WriteParametersCliTest::*before)();
    } cases[] = {
        {"a session-at-once CUE job, then the disc blanked",
         &WriteParametersCliTest::recordMixedCue},
        {"another program's session at once of raw blocks",
         &WriteParametersCliTest::selectSessionAtOnceRaw},
        {"another program's track at once of raw blocks",
         &WriteParametersCliTest::selectTrackAtOnceRaw},
        {"another program's test write", &WriteParametersCliTest::selectTestWrite},
    };
    const fs::path image = Write(volume() / "image.iso", Pattern(300, 2048, 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (this->*c.before)();
        if (HasFatalFailure())
            return;
        blankDisc();
        const Outcome recorded = onCd({"record", "cd0", image.string()});
        ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
        EXPECT_NE(recorded.out.find("RECSTAT_COMPLETE\nRecorded 450 blocks"), std::string::npos)
            << recorded.out;
        EXPECT_NE(recorded.out.find("Disc closed"), std::string::npos) << recorded.out;
        const Outcome verified = onCd({"verify", "cd0", image.string()});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("verified 300 blocks"), std::string::npos) << verified.out;
        blankDisc();
    }
}

} // namespace
} // namespace kilnar_test
