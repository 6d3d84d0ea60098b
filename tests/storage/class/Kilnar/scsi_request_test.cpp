// The SCSI request engine.
#include <gtest/gtest.h>

#include <thread>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"

namespace kilnar_test {
namespace {

using ScsiRequestFn = BOOLEAN(PDEVICE_OBJECT, UCHAR, const UCHAR*, ULONG, PVOID, BOOLEAN, ULONG,
                              PSCSI_RESULT);

// Calls the driver's internal ScsiRequest directly, without a control code, against a scripted
// target. The fixture finds the routine by name, and send wraps it with the fixed arguments. Each
// outcome can be seen in two places: the device's shared statusRecord and the caller's optional
// SCSI_RESULT. The tests compare the two and also check how often a command was sent, which events
// were logged and whether the port's queue runs again.
const UCHAR kTestUnitReady[6] = {0x00, 0, 0, 0, 0, 0};
// Bytes 2 to 5 hold the block address and bytes 7 and 8 the block count, high byte first: one
// block at 0x10. The write below asks for one block at 0x20.
const UCHAR kRead10[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0};
const UCHAR kWrite10[10] = {0x2A, 0, 0, 0, 0, 0x20, 0, 0, 1, 0};

// Keeps pointers to the device object, its lower device and the writer extension, so a test can
// inspect driver state that no client could see.
class ScsiRequestTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        target_ = MakeTarget("KILNAR", "TEST RECORDER", "1.00", 5);
        pnp::DeviceNode* node = plug(target_);
        fdo_ = fdoOf(node);
        ASSERT_NE(fdo_, nullptr);
        pdo_ = node->pdo;
        // Points into the driver's own extension. Tests read statusRecord through it and may also
        // write it to plant a marker.
        writer_ = CdRecorderWriterExtension(fdo_);
        scsiRequest_ = symbol<ScsiRequestFn>("ScsiRequest");
        eventsBefore_ = sys().eventLog().records().size();
        // sent() works here because historyStart_ is still 0, so it returns the full history and
        // its size becomes the new start.
        historyStart_ = sent().size();
    }

    // Puts the arguments in the order the driver expects and uses 30 as the time-out. By default
    // no own result record is passed, so the outcome is then seen only in the shared statusRecord.
    BOOLEAN send(const UCHAR* cdb, UCHAR length, void* buffer, ULONG bytes, BOOLEAN dataOut,
                 PSCSI_RESULT result = nullptr) {
        return scsiRequest_(fdo_, length, cdb, bytes, buffer, dataOut, 30, result);
    }
    // Leaves out what was logged while the device started, so an empty list means that the command
    // itself logged nothing.
    std::vector<nt::EventRecord> newEvents() {
        auto records = sys().eventLog().records();
        return {records.begin() + static_cast<long>(eventsBefore_), records.end()};
    }

    std::shared_ptr<ScriptedTarget> target_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    ScsiRequestFn* scsiRequest_ = nullptr;
    size_t eventsBefore_ = 0;
    size_t historyStart_ = 0;

    // The commands sent since the device started.
    std::vector<RecordedCommand> sent() const {
        auto all = target_->commands();
        return {all.begin() + static_cast<long>(historyStart_), all.end()};
    }
};

struct DirectionCase {
    const char* name;
    bool withBuffer;
    BOOLEAN dataOut;
    scsiport::DataDirection seen;
    uint32_t lengthSeen;
};

class ScsiDirectionTest : public ScsiRequestTest,
                          public ::testing::WithParamInterface<DirectionCase> {};

// The same length of 2048 is passed in each case. Without a buffer the target must see no
// direction and a length of 0, even with dataOut set.
TEST_P(ScsiDirectionTest, DirectionAndLengthFollowTheBuffer) {
    const DirectionCase& c = GetParam();
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        return scsiport::Good(uint32_t(command.data.size()));
    });
    std::vector<uint8_t> data(2048, 0x5A);
    // A NULL buffer means no data phase, whatever length and direction say.
    EXPECT_TRUE(send(kRead10, 10, c.withBuffer ? data.data() : nullptr, 2048, c.dataOut));
    auto history = sent();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].direction, c.seen);
    EXPECT_EQ(history[0].length, c.lengthSeen);
    EXPECT_EQ(history[0].cdb, std::vector<uint8_t>(kRead10, kRead10 + 10));
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, ScsiDirectionTest,
    ::testing::Values(
        DirectionCase{"NoBufferIn", false, FALSE, scsiport::DataDirection::None, 0},
        DirectionCase{"NoBufferOut", false, TRUE, scsiport::DataDirection::None, 0},
        DirectionCase{"DataIn", true, FALSE, scsiport::DataDirection::In, 2048},
        DirectionCase{"DataOut", true, TRUE, scsiport::DataDirection::Out, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that moves 1024 of 2048 bytes counts as success: it is sent once and logs no event. The
// next test shows that a write is treated differently.
TEST_F(ScsiRequestTest, ShortReadIsAccepted) {
    target_->setHandler([](const scsiport::ScsiCommand&) { return scsiport::Good(1024); });
    std::vector<uint8_t> data(2048);
    SCSI_RESULT result;
    EXPECT_TRUE(send(kRead10, 10, data.data(), 2048, FALSE, &result));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(newEvents().empty());
}

// A write that moves only 1024 of 2048 bytes is tried three times, with one trace line for each
// attempt (0x800 asked, 0x400 moved). Only the final failure is logged, so three attempts give one
// event.
TEST_F(ScsiRequestTest, ShortWriteIsSentThreeTimesWithOneEvent) {
    target_->setHandler([](const scsiport::ScsiCommand&) { return scsiport::Good(1024); });
    std::vector<uint8_t> data(2048);
    nt::TraceCapture trace;
    EXPECT_FALSE(send(kWrite10, 10, data.data(), 2048, TRUE));
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(trace.count("Kilnar[0]: ScsiRequest - DATA_OVERRUN, Len = 0x00000800, Srb->DTLen = "
                          "0x00000400\n"),
              3u);
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_DATA_OVERRUN);
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<ULONG>(events[0].errorCode()), MSG_UNEXPECTED_SRB_STATUS);
    ASSERT_EQ(events[0].dumpData().size(), 2u);
    // The mask drops the two top bits of the SRB status, the queue-frozen and autosense flags, and
    // leaves the status code itself.
    EXPECT_EQ(events[0].dumpData()[1] & 0x3F, SRB_STATUS_DATA_OVERRUN);
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
}

// A device error with sense is an answer, not a transport fault, so it is neither repeated nor
// logged. Its sense must appear in the shared record as well as in the caller's own.
TEST_F(ScsiRequestTest, CheckConditionLeavesSenseAndNoEvent) {
    target_->setHandler([](const scsiport::ScsiCommand&) {
        return scsiport::CheckCondition(SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x09);
    });
    std::vector<uint8_t> data(2048);
    SCSI_RESULT result;
    EXPECT_FALSE(send(kWrite10, 10, data.data(), 2048, TRUE, &result));
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(writer_->statusRecord.scsiStatus, SCSISTAT_CHECK_CONDITION);
    // The sense key is only the low four bits of byte 2; the upper bits are flags.
    EXPECT_EQ(writer_->statusRecord.senseData[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(writer_->statusRecord.senseData[12], 0x0C);
    EXPECT_EQ(writer_->statusRecord.senseData[13], 0x09);
    EXPECT_TRUE(result.senseValid);
    EXPECT_EQ(result.senseData[12], 0x0C);
    EXPECT_TRUE(newEvents().empty());
    EXPECT_EQ(sent().size(), 1u);
}

// The port freezes the device's queue when a command fails this way. If the driver did not release
// it, later commands would never be served, which the second send checks.
TEST_F(ScsiRequestTest, SelectionTimeoutReleasesTheFrozenQueueAndLogsTheRawStatus) {
    target_->setHandler([](const scsiport::ScsiCommand&) {
        scsiport::ScsiOutcome outcome;
        outcome.failure = scsiport::TransportFailure::SelectionTimeout;
        return outcome;
    });
    EXPECT_FALSE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    auto events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    // The event keeps the frozen flag, 0x0A | 0x40 = 0x4A, while statusRecord above holds the
    // plain 0x0A.
    EXPECT_EQ(events[0].dumpData(),
              (std::vector<ULONG>{0, SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN}));

    // The queue runs again: the next command is served.
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
    target_->setHandler([](const scsiport::ScsiCommand&) { return scsiport::Good(); });
    EXPECT_TRUE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
}

// A success updates srbStatus in the shared record but leaves the older sense bytes there. Code
// that needs to know whether sense belongs to its own command must use senseValid in its own
// result.
TEST_F(ScsiRequestTest, SenseSurvivesLaterSuccessfulCommands) {
    target_->setHandler([](const scsiport::ScsiCommand&) {
        return scsiport::CheckCondition(SCSI_SENSE_NOT_READY, 0x04, 0x08);
    });
    EXPECT_FALSE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
    target_->setHandler([](const scsiport::ScsiCommand&) { return scsiport::Good(); });
    SCSI_RESULT result;
    EXPECT_TRUE(send(kTestUnitReady, 6, nullptr, 0, TRUE, &result));
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(writer_->statusRecord.senseData[12], 0x04);
    EXPECT_EQ(writer_->statusRecord.senseData[13], 0x08);
    EXPECT_FALSE(result.senseValid);
}

TEST_F(ScsiRequestTest, SrbAllocationFailureTouchesNothing) {
    // A marker that no command here produces. Finding it afterwards shows that the routine
    // returned before it wrote to the shared record.
    writer_->statusRecord.srbStatus = 0x77;
    sys().addFault({KILNAR_SCSI_TAG, 0, 1});
    nt::TraceCapture trace;
    EXPECT_FALSE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
    EXPECT_TRUE(trace.contains("Kilnar[0]: ScsiRequest - Can't allocate Srb\n"));
    EXPECT_EQ(writer_->statusRecord.srbStatus, 0x77u);
    EXPECT_TRUE(sent().empty());
}

// The first attempt is a short write of 100 bytes, so a second one follows and fails for want of
// an IRP. The record keeps the first attempt's overrun, and no event is logged because the
// attempts were never used up.
TEST_F(ScsiRequestTest, RequestPacketFailureOnARepeatKeepsTheAttemptBefore) {
    target_->setHandler([](const scsiport::ScsiCommand&) { return scsiport::Good(100); });
    std::vector<uint8_t> data(2048);
    sys().addFault({nt::kIrpTag, 1, 1}); // the second attempt finds no packet
    nt::TraceCapture trace;
    EXPECT_FALSE(send(kWrite10, 10, data.data(), 2048, TRUE));
    EXPECT_TRUE(trace.contains("Kilnar[0]: ScsiRequest - Can't allocate Irp\n"));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_DATA_OVERRUN);
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(ScsiRequestTest, CdbLongerThanSixteenBytesIsRefused) {
    // Larger than the 17 bytes announced, so the refusal can only come from the length and the
    // test itself never reads out of bounds.
    UCHAR cdb[32] = {0x28};
    EXPECT_FALSE(send(cdb, 17, nullptr, 0, FALSE));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ScsiRequestTest, SixByteCdbReachesTheTargetAsSixBytes) {
    EXPECT_TRUE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
    auto history = sent();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].cdb.size(), 6u);
}

// Two threads send to the same device, one command that fails and one that succeeds. Each caller
// must find its own outcome in the record it passed in.
TEST_F(ScsiRequestTest, OverlappingCallersEachSeeTheirOwnOutcome) {
    // WRITE(10) fails with sense, TEST UNIT READY succeeds, and both run at once.
    target_->setHandler([](const scsiport::ScsiCommand& command) {
        // Both threads share one handler, so the answer has to depend on the opcode and not on the
        // order of arrival.
        if (command.cdb[0] == 0x2A)
            return scsiport::CheckCondition(SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x00);
        return scsiport::Good();
    });
    constexpr int kRounds = 50;
    std::atomic<int> wrongWrite{0}, wrongReady{0};
    std::thread writer([&] {
        std::vector<uint8_t> data(2048);
        for (int i = 0; i < kRounds; i++) {
            // A local record for each call is the only reliable source here; between return and
            // check the other thread may already have overwritten statusRecord.
            SCSI_RESULT result;
            if (send(kWrite10, 10, data.data(), 2048, TRUE, &result) ||
                result.srbStatus != SRB_STATUS_ERROR || result.senseData[12] != 0x0C)
                wrongWrite++;
        }
    });
    for (int i = 0; i < kRounds; i++) {
        SCSI_RESULT result;
        if (!send(kTestUnitReady, 6, nullptr, 0, TRUE, &result) ||
            result.srbStatus != SRB_STATUS_SUCCESS)
            wrongReady++;
    }
    // Joined before the counters are checked, so the writer's last round is included and its
    // references to these locals are no longer in use.
    writer.join();
    EXPECT_EQ(wrongWrite.load(), 0);
    EXPECT_EQ(wrongReady.load(), 0);

    // Whatever ran last is what the device's result area holds.
    EXPECT_TRUE(send(kTestUnitReady, 6, nullptr, 0, TRUE));
    EXPECT_EQ(writer_->statusRecord.srbStatus, SRB_STATUS_SUCCESS);
}

} // namespace
} // namespace kilnar_test
