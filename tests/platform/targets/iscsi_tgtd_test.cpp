// The iSCSI transport against a target no one here wrote: tgtd on loopback with a blank DVD+R.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "targets/iscsi_target.h"
#include "tgtd.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

// SetUp starts a tgtd in a new temporary directory, opens a libiscsi session to its URL and hands
// that session to an IscsiTarget. The tests send CDBs through the target and compare the outcomes
// with what the server stored or reported.
class IscsiTgtdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kilnar-tgtd-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string error;
        tgtd_ = kilnar_test::Tgtd::start(dir_, error);
        // Without root a tgtd that does not start skips the test; as root it is a failure.
        if (!tgtd_ && ::geteuid() != 0)
            GTEST_SKIP() << error;
        ASSERT_NE(tgtd_, nullptr) << error;
        IscsiConfig config;
        config.url = tgtd_->url();
        auto session = MakeLibiscsiSession(config, error);
        ASSERT_NE(session, nullptr) << error;
        target_ = IscsiTarget::create(std::move(session), 30, error);
        ASSERT_NE(target_, nullptr) << error;
    }
    void TearDown() override {
        // The order matters: the session goes while its server still runs, and the directory goes
        // only after the server that uses it. TearDown also runs after a skip, when both pointers
        // may be null.
        target_.reset();
        tgtd_.reset();
        std::filesystem::remove_all(dir_);
    }

    ScsiOutcome run(std::vector<uint8_t> cdb, DataDirection direction, std::span<uint8_t> data) {
        ScsiCommand command;
        command.cdb = cdb;
        command.direction = direction;
        command.data = data;
        return target_->execute(command);
    }
    // The address goes big-endian into bytes 2 to 5 and the block count into bytes 7 and 8. The
    // buffer must be a whole number of 2048-byte blocks, since the division drops a remainder.
    ScsiOutcome write10(uint32_t lba, std::span<uint8_t> blocks) {
        const auto count = uint16_t(blocks.size() / 2048);
        return run({0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                    uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count), 0},
                   DataDirection::Out, blocks);
    }

    std::filesystem::path dir_;
    std::unique_ptr<kilnar_test::Tgtd> tgtd_;
    std::unique_ptr<IscsiTarget> target_;
};

TEST_F(IscsiTgtdTest, WritesLandInTheBackingFileAndErrorsComeBackAsSense) {
    EXPECT_EQ(target_->identity().peripheralType, 5);
    EXPECT_FALSE(target_->identity().vendor.empty());

    std::vector<uint8_t> configuration(8);
    // Eight bytes are just the feature header, whose last two hold the current profile.
    ASSERT_EQ(run({0x46, 2, 0, 0, 0, 0, 0, 0, 8, 0}, DataDirection::In, configuration).status, 0);
    EXPECT_EQ(configuration[6] << 8 | configuration[7], 0x1B) << "a blank DVD+R";

    std::vector<uint8_t> image(64 * 2048);
    // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block number
    // makes them differ, so a misplaced block is noticed.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i * 7 + i / 2048);
    // Four transfers of 16 blocks cover the 64.
    for (size_t at = 0; at < image.size(); at += 32 * 1024) {
        const ScsiOutcome outcome = write10(uint32_t(at / 2048), {image.data() + at, 32 * 1024});
        ASSERT_EQ(outcome.failure, TransportFailure::None);
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.bytesMoved, 32u * 1024);
    }
    // The cache is flushed first because the file is then read behind the unit's back.
    ASSERT_EQ(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, {}).status, 0);
    std::ifstream backing(tgtd_->backingFile(), std::ios::binary);
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(backing)), {});
    // The file may be larger than the image, but a shorter one would make the comparison run past
    // its end.
    ASSERT_GE(stored.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()));

    // An opcode the unit does not know: CHECK CONDITION with its sense.
    const ScsiOutcome refused = run({0xFF, 0, 0, 0, 0, 0}, DataDirection::None, {});
    EXPECT_EQ(refused.failure, TransportFailure::None);
    EXPECT_EQ(refused.status, 0x02);
    ASSERT_TRUE(refused.senseValid);
    EXPECT_EQ(refused.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(refused.sense[12], 0x20); // invalid command operation code
}

// The unit's residual reaches the port: an INQUIRY asked for more than the unit has moves
// what its additional length says, not the allocation.
TEST_F(IscsiTgtdTest, AShortAnswerMovesOnlyItsOwnBytes) {
    std::vector<uint8_t> inquiry(255, 0xEE);
    const ScsiOutcome outcome = run({0x12, 0, 0, 0, 255, 0}, DataDirection::In, inquiry);
    ASSERT_EQ(outcome.status, 0);
    // Byte 4 counts the bytes after itself, so the whole answer is 5 longer: 31 would mean 36.
    const uint32_t own = uint32_t(inquiry[4]) + 5;
    // The test shows something only if the unit has less than was asked for.
    ASSERT_LT(own, 255u);
    EXPECT_EQ(outcome.bytesMoved, own);
}

TEST_F(IscsiTgtdTest, ATargetThatGoesAwayIsABusResetThenASelectionTimeout) {
    std::vector<uint8_t> blocks(16 * 2048, 0x5A);
    // Proves the session works, so the next failure comes from the kill.
    ASSERT_EQ(write10(0, blocks).status, 0);
    tgtd_->kill();
    // This command finds the connection broken; the one after it has to log in again and nobody
    // answers.
    EXPECT_EQ(write10(16, blocks).failure, TransportFailure::BusReset);
    EXPECT_EQ(write10(16, blocks).failure, TransportFailure::SelectionTimeout);
}

} // namespace
} // namespace targets
