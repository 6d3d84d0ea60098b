// The recorder's fault script: each kind of answer, matching by opcode, LBA range and
// occurrence, and rules changed while commands run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder_session.h"

namespace targets_test {
namespace {

using namespace std::chrono_literals;
using scsiport::TransportFailure;
using targets::EmulatedRecorder;
using targets::FaultRule;
using targets::RecorderConfig;
using targets::SenseCode;
namespace sense = targets::sense;

// Puts fault rules into an emulated recorder, sends it commands and checks both the answer and
// what the disc holds afterwards. The fixture gives each test a fresh recorder on a virtual clock,
// with its power-on attention already taken. Its write() goes on from the next writable address,
// so that address tells whether the drive really ran a command or the rule answered in its place.
// A rule has to be in the script before the command it is meant for.
const std::vector<uint8_t> kTestUnitReady{0x00, 0, 0, 0, 0, 0};
constexpr SenseCode kMediumError{0x03, 0x11, 0x00};

class FaultScriptTest : public ::testing::Test {
protected:
    FaultScriptTest() {
        RecorderConfig config;
        config.clock = clock_;
        recorder_ = std::make_unique<EmulatedRecorder>(config);
        TakePowerOnAttention(*recorder_);
    }
    // Asks for the address each time, so a write that recorded nothing is followed by one at the
    // same place and not by a gap.
    Answer write(uint16_t count) {
        const int64_t lba = recorder_->state().nextWritable;
        return Out(*recorder_, Write10(lba, count), Pattern(lba, count, 2048));
    }

    // Declared before recorder_, so it exists when the constructor hands it over and is destroyed
    // after the recorder.
    std::shared_ptr<targets::VirtualRecorderClock> clock_ =
        std::make_shared<targets::VirtualRecorderClock>();
    std::unique_ptr<EmulatedRecorder> recorder_;
};

TEST_F(FaultScriptTest, CheckConditionFromTheNthMatchForItsTimes) {
    // Matches are counted from 1: writes 1 and 2 pass, 3 and 4 fail, and 5 and 6 pass because the
    // two times are used up.
    recorder_->addFault(FaultRule::checkCondition(0x2A, kMediumError, 2).from(3));
    std::vector<SenseCode> seen;
    for (int i = 0; i < 6; ++i)
        seen.push_back(write(1).sense());
    const std::vector<SenseCode> expected{sense::kNoSense, sense::kNoSense, kMediumError,
                                          kMediumError,    sense::kNoSense, sense::kNoSense};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(recorder_->state().nextWritable, -150 + 4); // failed writes recorded nothing
}

TEST_F(FaultScriptTest, LbaRangeMatchesOnlyOverlappingTransfers) {
    // The first write ends at -141, right beside the range, and must pass; the second lies inside
    // it.
    recorder_->addFault(
        FaultRule::checkCondition(0x2A, kMediumError, FaultRule::kForever).lbas(-140, -135));
    EXPECT_TRUE(write(10).good());             // -150..-141
    EXPECT_EQ(write(5).sense(), kMediumError); // -140..-136
    // Replaces the whole script, the kForever rule included. The refused write left the next
    // address at -140, so the write below goes to the very blocks that failed before.
    recorder_->setFaults({FaultRule::checkCondition(0x28, kMediumError).lbas(-150, -150)});
    EXPECT_TRUE(write(5).good()); // the new script has no write rule
    // One shared block is enough: the read covers -150 and -149, the rule only -150.
    EXPECT_EQ(In(*recorder_, Read10(-150, 2), 4096).sense(), kMediumError);
    EXPECT_TRUE(In(*recorder_, Read10(-150, 2), 4096).good()); // used up
    // A range never matches a command without an address.
    recorder_->setFaults({FaultRule::checkCondition(0x00, kMediumError).lbas(0, 10)});
    EXPECT_TRUE(Execute(*recorder_, kTestUnitReady).good());
}

TEST_F(FaultScriptTest, TransportFailuresNeverReachTheDrive) {
    for (TransportFailure failure : {TransportFailure::SelectionTimeout, TransportFailure::BusReset,
                                     TransportFailure::CommandTimeout, TransportFailure::Aborted}) {
        // Each rule must be spent by the one write of its round, or the next round would see the
        // earlier failure.
        recorder_->addFault(FaultRule::transport(0x2A, failure));
        const int64_t before = recorder_->state().nextWritable;
        const Answer a = write(1);
        EXPECT_EQ(a.outcome.failure, failure);
        EXPECT_EQ(a.outcome.bytesMoved, 0u);
        EXPECT_EQ(recorder_->state().nextWritable, before);
    }
}

// The drive ran the WRITE; only its answer was lost. The same WRITE sent again finds its
// address recorded already: a write-once disc takes each block once.
TEST_F(FaultScriptTest, ALostStatusStillRecordsAndTheResentWriteIsRefused) {
    recorder_->addFault(FaultRule::statusLost(0x2A, TransportFailure::BusReset));
    const int64_t lba = recorder_->state().nextWritable;
    const std::vector<uint8_t> data = Pattern(lba, 4, 2048);
    const Answer lost = Out(*recorder_, Write10(lba, 4), data);
    EXPECT_EQ(lost.outcome.failure, TransportFailure::BusReset);
    // The caller is told that nothing moved although four blocks were recorded, so the count can't
    // show whether to send the WRITE again.
    EXPECT_EQ(lost.outcome.bytesMoved, 0u);
    EXPECT_EQ(recorder_->state().nextWritable, lba + 4);
    const auto block = recorder_->recordedBlock(lba + 3);
    ASSERT_TRUE(block);
    // Compares the last of the four blocks, at byte 6144 of the data, to show that the whole
    // transfer was recorded.
    EXPECT_TRUE(std::equal(block->bytes.begin(), block->bytes.end(), data.begin() + 3 * 2048));

    EXPECT_EQ(Out(*recorder_, Write10(lba, 4), data).sense(), sense::kInvalidAddressForWrite);
    EXPECT_EQ(recorder_->state().nextWritable, lba + 4);
}

TEST_F(FaultScriptTest, ShortTransferMovesOnlyWhatFits) {
    // 4196 bytes hold two whole blocks and 100 bytes over. The odd bytes are dropped, and since
    // the status is still good, only bytesMoved shows the shortfall.
    recorder_->addFault(FaultRule::shortTransfer(0x2A, 2 * 2048 + 100));
    const Answer w = write(4);
    EXPECT_TRUE(w.good());
    EXPECT_EQ(w.outcome.bytesMoved, 2u * 2048);
    EXPECT_EQ(recorder_->state().nextWritable, -148);

    // INQUIRY data is not made of blocks, so here the cut falls at exactly 20 bytes.
    recorder_->addFault(FaultRule::shortTransfer(0x12, 20));
    const Answer inquiry = In(*recorder_, {0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_TRUE(inquiry.good());
    EXPECT_EQ(inquiry.data.size(), 20u);
}

TEST_F(FaultScriptTest, DelayRunsOnTheRecorderClockThenTheCommand) {
    recorder_->addFault(FaultRule::delayed(0x00, 30s));
    EXPECT_TRUE(Execute(*recorder_, kTestUnitReady).good());
    // The 30 seconds pass on the virtual clock alone, so the test does not wait for them.
    EXPECT_EQ(clock_->now(), 30s);
}

TEST_F(FaultScriptTest, LongWriteInProgressRun) {
    recorder_->addFault(FaultRule::longWriteInProgress(3));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Execute(*recorder_, kTestUnitReady).sense(), sense::kLongWriteInProgress);
    EXPECT_TRUE(Execute(*recorder_, kTestUnitReady).good());
}

TEST_F(FaultScriptTest, FaultsFromTheConfigurationAnswerFirst) {
    RecorderConfig config;
    // The rule is in force from the start, and taking the power-on attention must leave it unspent
    // for the first INQUIRY below.
    config.faults = {FaultRule::checkCondition(0x12, kMediumError)};
    EmulatedRecorder r(config);
    TakePowerOnAttention(r);
    EXPECT_EQ(In(r, {0x12, 0, 0, 0, 36, 0}, 36).sense(), kMediumError);
    EXPECT_TRUE(In(r, {0x12, 0, 0, 0, 36, 0}, 36).good());
}

// Rules are changed by one thread while another runs commands (run under ThreadSanitizer).
TEST_F(FaultScriptTest, RulesChangeWhileCommandsRun) {
    std::atomic<bool> stop{false};
    std::atomic<int> faulted{0};
    // The lambda holds the locals and the fixture by reference, so the thread must be joined
    // before the test returns.
    std::thread queue([&] {
        while (!stop) {
            if (Execute(*recorder_, kTestUnitReady).sense() == sense::kLongWriteInProgress)
                ++faulted;
            (void)recorder_->state();
        }
    });
    for (int i = 0; i < 200; ++i) {
        recorder_->addFault(FaultRule::longWriteInProgress(1));
        recorder_->clearFaults();
        // The last round ends here and not with clearFaults, so one rule is left for a command to
        // meet.
        recorder_->setFaults({FaultRule::longWriteInProgress(1)});
    }
    stop = true;
    queue.join();
    // The last rule stands until one command has met it.
    while (Execute(*recorder_, kTestUnitReady).sense() == sense::kLongWriteInProgress)
        ++faulted;
    // Holds however the threads were scheduled: the final rule is met either by the queue thread
    // or by the loop above, and both count it.
    EXPECT_GT(faulted.load(), 0);
}

} // namespace
} // namespace targets_test
