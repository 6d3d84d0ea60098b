// Waiting for a busy recorder and flushing its cache.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

// Both can give the caller their own last outcome; these tests pass no record for it.
using RecoveryFn = BOOLEAN(PDEVICE_OBJECT, PSCSI_RESULT);
using ScsiRequestFn = BOOLEAN(PDEVICE_OBJECT, UCHAR, const UCHAR*, ULONG, PVOID, BOOLEAN, ULONG,
                              PSCSI_RESULT);

// Tests the two recovery routines that surround a write: PollTestUnitReady, which waits while the
// recorder is busy, and FlushCache, which sends SYNCHRONIZE CACHE. Both are found by name in the
// loaded driver and called with the device object, with a null result record. The scripted target
// decides each answer, and the tests check the return value, the number of commands, the trace
// lines and what remains in the device's shared statusRecord. That last point ties the routines
// together, because a flush must not hide the error of the write before it.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kWrite10 = 0x2A;

// Loads the driver, starts one recorder and looks up the internal routines. The look-ups need the
// loaded driver, and the history mark is taken last to leave out start-up commands.
class UnitReadyTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        target_ = MakeTarget("KILNAR", "TEST RECORDER");
        fdo_ = fdoOf(plug(target_));
        ASSERT_NE(fdo_, nullptr);
        writer_ = CdRecorderWriterExtension(fdo_);
        pollTestUnitReady_ = symbol<RecoveryFn>("PollTestUnitReady");
        flushCache_ = symbol<RecoveryFn>("FlushCache");
        scsiRequest_ = symbol<ScsiRequestFn>("ScsiRequest");
        // A routine that cannot be found stops the test here instead of crashing at its first call
        // through a null pointer.
        ASSERT_NE(pollTestUnitReady_, nullptr);
        ASSERT_NE(flushCache_, nullptr);
        historyStart_ = target_->commands().size();
    }

    std::vector<RecordedCommand> sent() const {
        auto all = target_->commands();
        return {all.begin() + static_cast<long>(historyStart_), all.end()};
    }
    // Counts one opcode only. Comparing it with sent().size() shows whether the driver slipped in
    // other commands.
    size_t sentCount(uint8_t opcode) const {
        size_t n = 0;
        for (const auto& command : sent())
            n += command.opcode() == opcode;
        return n;
    }

    // A WRITE(10) that the recorder answers with `reply`, as the write thread would send it.
    BOOLEAN write(const Reply& reply) {
        // The rule is meant for this one write. The return value tells whether it succeeded, and
        // its outcome stays in statusRecord for the flush that follows.
        target_->on(kWrite10, reply);
        std::vector<uint8_t> data(2048);
        const UCHAR cdb[10] = {kWrite10, 0, 0, 0, 0, 0x20, 0, 0, 1, 0};
        return scsiRequest_(fdo_, 10, cdb, ULONG(data.size()), data.data(), TRUE, 300, nullptr);
    }

    std::shared_ptr<ScriptedTarget> target_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    RecoveryFn* pollTestUnitReady_ = nullptr;
    RecoveryFn* flushCache_ = nullptr;
    ScsiRequestFn* scsiRequest_ = nullptr;
    size_t historyStart_ = 0;
};

// A scripted answer to TEST UNIT READY, how long it lasts, and what the poll must then return,
// send and trace.
struct PollCase {
    const char* name;
    // With no value, no rule is set and the target's default answer, ready, applies.
    std::optional<Reply> reply; // TEST UNIT READY's answer while the rule lasts
    uint32_t times;
    BOOLEAN ready;
    // Includes the first attempt, so three busy answers followed by a good one make 4 commands but
    // only 3 retries.
    size_t commands;
    const char* line; // the routine's own line, or nullptr for none
};

// Only NOT READY with 04/08 is worth waiting for. The neighbouring code 04/07, a unit attention
// and a bus time-out each end the poll after one command, although their rules would last forever,
// so a wrong retry would show in the count.
const PollCase kPollCases[] = {
    {"ReadyAtOnce", std::nullopt, 0, TRUE, 1,
     "Kilnar[0]: PollTestUnitReady - succeeded after 0 retries\n"},
    {"LongWriteThreeTimes", Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x04, 0x08), 3, TRUE, 4,
     "Kilnar[0]: PollTestUnitReady - succeeded after 3 retries\n"},
    {"OtherNotReadyReason", Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x04, 0x07),
     ScriptedTarget::kForever, FALSE, 1, nullptr},
    {"UnitAttention", Reply::checkCondition(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00),
     ScriptedTarget::kForever, FALSE, 1, nullptr},
    {"SelectionTimeout", Reply::transport(scsiport::TransportFailure::SelectionTimeout),
     ScriptedTarget::kForever, FALSE, 1, nullptr},
};

class PollTestUnitReadyTest : public UnitReadyTest,
                              public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTestUnitReadyTest, RetriesOnlyALongWriteInProgress) {
    const PollCase& c = GetParam();
    if (c.reply)
        target_->on(kTestUnitReady, *c.reply, c.times);
    nt::TraceCapture trace;
    EXPECT_EQ(pollTestUnitReady_(fdo_, nullptr), c.ready);
    EXPECT_EQ(sentCount(kTestUnitReady), c.commands);
    // The total must equal the TEST UNIT READY count, so the sense has to come with the failed
    // command and not from a separate request.
    EXPECT_EQ(sent().size(), c.commands);
    if (c.line) {
        EXPECT_EQ(trace.count(c.line), 1u) << trace.text();
    } else {
        // When the poll stops for a reason other than its retry limit, it adds no trace line of
        // its own.
        EXPECT_FALSE(trace.contains("PollTestUnitReady")) << trace.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PollTestUnitReadyTest, ::testing::ValuesIn(kPollCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One first attempt and 5000 retries make 5001 commands. The trace line gives 5001 as well,
// because its number includes the attempt that finally gave up.
TEST_F(UnitReadyTest, GivesUpAfterFiveThousandRetries) {
    // 5000 pauses of 100 ms pass through the platform's time scale.
    target_->on(kTestUnitReady, Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x04, 0x08),
                ScriptedTarget::kForever);
    nt::TraceCapture trace;
    EXPECT_FALSE(pollTestUnitReady_(fdo_, nullptr));
    EXPECT_EQ(sentCount(kTestUnitReady), 5001u);
    EXPECT_EQ(
        trace.count("Kilnar[0]: PollTestUnitReady - retried 5001 times on ASC 4,8 - aborting..\n"),
        1u);
    EXPECT_FALSE(trace.contains("succeeded after"));
    // The result area holds the last TEST UNIT READY's outcome.
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(writer_->statusRecord.senseData[12], 0x04);
    EXPECT_EQ(writer_->statusRecord.senseData[13], 0x08);
}

// The shared sense bytes outlive the command that set them, so the poll has to ask whether its own
// command returned sense. If it looked at the old bytes, it would retry here until the limit.
TEST_F(UnitReadyTest, StaleLongWriteSenseIsNoReasonToRetry) {
    // An earlier command left 04/08 in the device's sense area; a TEST UNIT READY that fails
    // with SRB_STATUS_ERROR but without sense of its own (BUSY) must not be taken for a long
    // write in progress.
    target_->on(kTestUnitReady, Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x04, 0x08));
    const UCHAR cdb[6] = {kTestUnitReady, 0, 0, 0, 0, 0};
    EXPECT_FALSE(scsiRequest_(fdo_, 6, cdb, 0, nullptr, TRUE, 30, nullptr));
    Reply busy;
    // Only the status is set, so the command fails without bringing any sense.
    busy.status = SCSISTAT_BUSY;
    target_->on(kTestUnitReady, busy, ScriptedTarget::kForever);
    EXPECT_FALSE(pollTestUnitReady_(fdo_, nullptr));
    // One command from the direct call that planted the sense and one from the poll, which must
    // not repeat it.
    EXPECT_EQ(sentCount(kTestUnitReady), 2u);
}

// A write outcome followed by a flush outcome, and which of the two the shared result area must
// describe at the end.
struct FlushCase {
    const char* name;
    bool writeFails;  // the WRITE before the flush fails with MEDIUM ERROR / 0C 00
    Reply flushReply; // SYNCHRONIZE CACHE's answer
    BOOLEAN flushed;
    const char* failureLine; // nullptr when the flush succeeds
    ULONG srbStatusAfter;    // what the result area shows afterwards
    // The additional sense code tells whose error is shown: 0x0C comes from the write and 0x3A
    // from the flush.
    uint8_t ascAfter;
};

// After a failed write the area keeps the write's error, whatever the flush does. In
// AfterFailedWriteFlushTimesOut the trace line gives the flush's 0x0A while the area still shows
// the write's 0x0C. After a good write there is nothing to protect, so a failed flush leaves its
// own error there.
const FlushCase kFlushCases[] = {
    {"AfterFailedWriteFlushSucceeds", true, Reply::good(), TRUE, nullptr, SRB_STATUS_ERROR, 0x0C},
    {"AfterFailedWriteFlushFails", true, Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x3A, 0x00),
     FALSE, "Kilnar[0]: FlushCache failed. SrbStatus = 0x00000004\n", SRB_STATUS_ERROR, 0x0C},
    {"AfterFailedWriteFlushTimesOut", true,
     Reply::transport(scsiport::TransportFailure::SelectionTimeout), FALSE,
     "Kilnar[0]: FlushCache failed. SrbStatus = 0x0000000A\n", SRB_STATUS_ERROR, 0x0C},
    {"AfterGoodWriteFlushFails", false, Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x3A, 0x00),
     FALSE, "Kilnar[0]: FlushCache failed. SrbStatus = 0x00000004\n", SRB_STATUS_ERROR, 0x3A},
    {"AfterGoodWriteFlushSucceeds", false, Reply::good(), TRUE, nullptr, SRB_STATUS_SUCCESS, 0x00},
};

class FlushCacheTest : public UnitReadyTest, public ::testing::WithParamInterface<FlushCase> {};

// Whoever reports the write's failure reads the result area after the flush, so the flush has to
// leave the earlier status and sense in place.
TEST_P(FlushCacheTest, ResultAreaStillDescribesTheFailedCommand) {
    const FlushCase& c = GetParam();
    EXPECT_EQ(write(c.writeFails ? Reply::checkCondition(SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x00)
                                 : Reply::good()),
              c.writeFails ? FALSE : TRUE);
    // Saved before the flush so the SCSI status can be compared too; the table lists only the SRB
    // status and the sense code.
    const ULONG scsiStatusBefore = writer_->statusRecord.scsiStatus;
    target_->on(kSynchronizeCache, c.flushReply);

    nt::TraceCapture trace;
    EXPECT_EQ(flushCache_(fdo_, nullptr), c.flushed);

    auto history = sent();
    // Exactly the write and the flush. This has to be an assertion, because the next lines index
    // the second entry.
    ASSERT_EQ(history.size(), 2u);
    // Apart from the opcode the CDB is zero, so the flush names no particular block range.
    EXPECT_EQ(history[1].cdb, std::vector<uint8_t>({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(history[1].direction, scsiport::DataDirection::None);
    if (c.failureLine) {
        EXPECT_EQ(trace.count(c.failureLine), 1u) << trace.text();
    } else {
        EXPECT_FALSE(trace.contains("FlushCache")) << trace.text();
    }
    EXPECT_EQ(writer_->statusRecord.srbStatus, c.srbStatusAfter);
    EXPECT_EQ(writer_->statusRecord.senseData[12], c.ascAfter);
    // Only a failed write has an outcome that must survive the flush. The sense key shows that the
    // whole record was kept, not just the code in byte 12.
    if (c.writeFails) {
        EXPECT_EQ(writer_->statusRecord.scsiStatus, scsiStatusBefore);
        EXPECT_EQ(writer_->statusRecord.senseData[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FlushCacheTest, ::testing::ValuesIn(kFlushCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write type and whether the flush sends a command for it.
struct WriteTypeCase {
    ULONG writeType;
    bool sends;
};

class FlushWriteTypeTest : public UnitReadyTest,
                           public ::testing::WithParamInterface<WriteTypeCase> {};

TEST_P(FlushWriteTypeTest, WriteTypesOneAndTwoSendNothing) {
    // Set directly in the driver's extension, which is where the flush looks for it, so no write
    // has to be started first.
    writer_->WriteParams.writeType = GetParam().writeType;
    // A flush that would fail shows whether it was sent.
    target_->on(kSynchronizeCache, Reply::checkCondition(SCSI_SENSE_NOT_READY, 0x3A, 0x00));
    // The expected result is the reverse of sends. Types 0 and 3 reach the target and get the
    // scripted failure, so the flush returns FALSE; types 1 and 2 send nothing and return TRUE at
    // once.
    EXPECT_EQ(flushCache_(fdo_, nullptr), GetParam().sends ? FALSE : TRUE);
    EXPECT_EQ(sentCount(kSynchronizeCache), GetParam().sends ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, FlushWriteTypeTest,
                         ::testing::Values(WriteTypeCase{0, true}, WriteTypeCase{1, false},
                                           WriteTypeCase{2, false}, WriteTypeCase{3, true}),
                         [](const auto& info) {
                             // These cases have no name field, so the name is built from the
                             // number, for example WriteType0.
                             return "WriteType" + std::to_string(info.param.writeType);
                         });

} // namespace
} // namespace kilnar_test
