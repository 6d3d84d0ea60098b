// How the port turns a target's outcome into SRB and request status.
#include <gtest/gtest.h>

#include "port_fixture.h"

namespace scsiport_test {
namespace {

using kilnar_test::Reply;
using scsiport::TransportFailure;

// Scripts replies on a target, sends SRBs through the port and compares the SRB, the request
// status and the commands the target recorded. Each row pairs one reply and request with the
// results expected of them, and a parameterized test replays the rows. The reply has to be
// scripted before the SRB is sent, and completion results are read after wait() succeeds, except
// where the port refuses at dispatch. Later tests cover the length limit, data movement, a null
// buffer, an unplugged unit and an unknown function.
struct OutcomeCase {
    const char* name;
    Reply reply;
    ULONG flags;
    ULONG length;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    ULONG transferred;
    NTSTATUS ioStatus;
    // True needs a reply that carries sense, because the test dereferences reply.sense to compare
    // bytes.
    bool senseCopied;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr UCHAR kFrozen = SRB_STATUS_QUEUE_FROZEN;
// The flags add to the status code in one byte: an error of 0x04 with valid sense (0x80) and a
// frozen queue (0x40) is expected as 0xC4.
constexpr UCHAR kSense = SRB_STATUS_AUTOSENSE_VALID;
constexpr ULONG kIn = SRB_FLAGS_DATA_IN;
constexpr ULONG kOut = SRB_FLAGS_DATA_OUT;

Reply Status(uint8_t status) {
    Reply r;
    r.status = status;
    return r;
}

// Failures freeze the queue unless the request carries SRB_FLAGS_NO_QUEUE_FREEZE, and a transport
// failure leaves ScsiStatus at 0. A good target status still fails when the byte count differs
// from the request: 10 of 64 bytes and 100 of 64 both give SRB_STATUS_DATA_OVERRUN, with the
// actual count reported.
const OutcomeCase kCases[] = {
    {"Success", Reply::good(), kIn, 64, SRB_STATUS_SUCCESS, 0, 64, STATUS_SUCCESS, false},
    {"SuccessDataOut", Reply::good(), kOut, 32, SRB_STATUS_SUCCESS, 0, 32, STATUS_SUCCESS, false},
    {"CheckConditionWithAutosense", Reply::checkCondition(0x03, 0x11, 0x05), kIn, 64,
     SRB_STATUS_ERROR | kSense | kFrozen, 2, 0, STATUS_IO_DEVICE_ERROR, true},
    {"CheckConditionAutosenseDisabled", Reply::checkCondition(0x03, 0x11, 0x05),
     kIn | SRB_FLAGS_DISABLE_AUTOSENSE, 64, SRB_STATUS_ERROR | kFrozen, 2, 0,
     STATUS_IO_DEVICE_ERROR, false},
    {"CheckConditionNoQueueFreeze", Reply::checkCondition(0x02, 0x04, 0x08),
     kIn | SRB_FLAGS_NO_QUEUE_FREEZE, 64, SRB_STATUS_ERROR | kSense, 2, 0, STATUS_IO_DEVICE_ERROR,
     true},
    {"ShortTransfer", Reply::good().moving(10), kIn, 64, SRB_STATUS_DATA_OVERRUN | kFrozen, 0, 10,
     STATUS_IO_DEVICE_ERROR, false},
    {"LongTransfer", Reply::good().moving(100), kOut, 64, SRB_STATUS_DATA_OVERRUN | kFrozen, 0, 100,
     STATUS_IO_DEVICE_ERROR, false},
    {"BusyStatus", Status(SCSISTAT_BUSY), 0, 0, SRB_STATUS_ERROR | kFrozen, SCSISTAT_BUSY, 0,
     STATUS_IO_DEVICE_ERROR, false},
    {"SelectionTimeout", Reply::transport(TransportFailure::SelectionTimeout), kIn, 64,
     SRB_STATUS_SELECTION_TIMEOUT | kFrozen, 0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"BusReset", Reply::transport(TransportFailure::BusReset), kOut, 64,
     SRB_STATUS_BUS_RESET | kFrozen, 0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"CommandTimeout", Reply::transport(TransportFailure::CommandTimeout), 0, 0,
     SRB_STATUS_COMMAND_TIMEOUT | kFrozen, 0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"Aborted", Reply::transport(TransportFailure::Aborted), kIn, 8, SRB_STATUS_ABORTED | kFrozen,
     0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"AdapterBusy", Reply::transport(TransportFailure::Busy), kOut, 64, SRB_STATUS_BUSY | kFrozen,
     0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"ParityError", Reply::transport(TransportFailure::ParityError), kIn, 64,
     SRB_STATUS_PARITY_ERROR | kFrozen, 0, 0, STATUS_IO_DEVICE_ERROR, false},
    {"AdapterError", Reply::transport(TransportFailure::AdapterError), kIn, 64,
     SRB_STATUS_ERROR | kFrozen, 0, 0, STATUS_IO_DEVICE_ERROR, false},
};

class SrbOutcomeTest : public PortTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SrbOutcomeTest, MapsTargetOutcome) {
    const OutcomeCase& c = GetParam();
    target_->on(kRead10, c.reply);
    SrbRequest r;
    // Byte 5 is set to 7 so that the check on the recorded CDB can tell it was passed through. The
    // data length comes from the row, not from the CDB's block count.
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kRead10, 0, 0, 0, 0, 7, 0, 0, 1, 0}, c.flags,
            c.length);
    EXPECT_EQ(r.dispatchStatus, STATUS_PENDING);
    ASSERT_TRUE(r.wait());

    EXPECT_EQ(r.srb.SrbStatus, c.srbStatus);
    EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
    EXPECT_EQ(r.srb.DataTransferLength, c.transferred);
    EXPECT_EQ(r.ioStatus.Status, c.ioStatus);
    EXPECT_EQ(r.ioStatus.Information, c.transferred);
    // The queue state is derived from the expected status byte, so the flag reported to the caller
    // and the port's real state must agree.
    EXPECT_EQ(bus_->isQueueFrozen(pdo_), (c.srbStatus & kFrozen) != 0);
    if (c.senseCopied) {
        // 0x70 marks fixed-format sense, and an additional length of 10 makes 8 + 10 = 18 bytes,
        // enough to hold bytes 12 and 13 compared below.
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], c.reply.sense->at(2));
        EXPECT_EQ(r.sense[7], 10);
        EXPECT_EQ(r.sense[12], c.reply.sense->at(12));
        EXPECT_EQ(r.sense[13], c.reply.sense->at(13));
    } else {
        EXPECT_EQ(r.sense[0], 0) << "sense buffer written without autosense";
    }

    const auto commands = target_->commands();
    // Exactly one command means the port neither retried after a failure nor fetched sense with a
    // command of its own. Stopping here also keeps commands[0] valid.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].cdb.size(), 10u);
    EXPECT_EQ(commands[0].cdb[5], 7);
    EXPECT_EQ(commands[0].length, c.length);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SrbOutcomeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer longer than the adapter's maximum never reaches the target, in either direction.
struct TransferLimitCase {
    const char* name;
    ULONG flags;
    int64_t overMaximum; // DataTransferLength relative to the adapter's maximum
    bool refused;
};

// The limit is inclusive: the maximum itself passes and one byte more is refused.
const TransferLimitCase kTransferLimits[] = {
    {"InAtTheMaximum", kIn, 0, false},
    {"InOneByteOver", kIn, 1, true},
    {"OutOneByteOver", kOut, 1, true},
    {"OutFarOver", kOut, 0x100000, true},
};

class TransferLimitTest : public PortTest,
                          public ::testing::WithParamInterface<TransferLimitCase> {};

TEST_P(TransferLimitTest, LongerThanTheAdapterTakesIsAnInvalidRequest) {
    const TransferLimitCase& c = GetParam();
    target_->on(kRead10, Reply::good());
    const ULONG length = ULONG(bus_->limits().maximumTransferLength + c.overMaximum);
    SrbRequest r;
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kRead10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, c.flags,
            length);
    ASSERT_TRUE(r.wait());
    if (c.refused) {
        // Exact equality also rules out the frozen bit: a request refused before it reaches the
        // target must leave the queue running.
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(r.srb.DataTransferLength, 0u);
        EXPECT_EQ(r.ioStatus.Status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(target_->commands().empty());
        EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
    } else {
        EXPECT_NE(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_INVALID_REQUEST);
        ASSERT_EQ(target_->commands().size(), 1u);
        EXPECT_EQ(target_->commands()[0].length, length);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, TransferLimitTest, ::testing::ValuesIn(kTransferLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, DataInReachesTheBufferAndDataOutTheTarget) {
    target_->on(kRead10, Reply::good().returning({1, 2, 3, 4}));
    SrbRequest in;
    SendSrb(pdo_, in, SRB_FUNCTION_EXECUTE_SCSI, {kRead10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kIn, 6);
    ASSERT_TRUE(in.wait());
    // The target returns four bytes for a six-byte request, so the last two keep the zeros the
    // buffer held before.
    EXPECT_EQ(in.data, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));

    SrbRequest out;
    target_->on(kWrite10, Reply::good());
    SendSrb(pdo_, out, SRB_FUNCTION_EXECUTE_SCSI, {kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, kOut, 3);
    ASSERT_TRUE(out.wait());
    const auto commands = target_->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].direction, scsiport::DataDirection::Out);
    EXPECT_EQ(commands[1].dataOut, (std::vector<uint8_t>{0xEE, 0xEE, 0xEE}));
}

TEST_F(PortTest, NullBufferMeansNoDataWhateverTheLength) {
    SrbRequest r;
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kTestUnitReady, 0, 0, 0, 0, 0}, 0, 512,
            /*withBuffer=*/false);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // With no buffer behind it, the 512 must become 0 both in the SRB and in what the target sees.
    EXPECT_EQ(r.srb.DataTransferLength, 0u);
    ASSERT_EQ(target_->commands().size(), 1u);
    EXPECT_EQ(target_->commands()[0].length, 0u);
}

TEST_F(PortTest, UnpluggedUnitTimesOutSelection) {
    bus_->unplug(pdo_);
    SrbRequest r;
    SendSrb(pdo_, r, SRB_FUNCTION_EXECUTE_SCSI, {kTestUnitReady, 0, 0, 0, 0, 0});
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(r.ioStatus.Status, STATUS_IO_DEVICE_ERROR);
    // The command never gets as far as the target, while the unit stays listed with present
    // cleared.
    EXPECT_TRUE(target_->commands().empty());
    EXPECT_FALSE(bus_->units().at(0).present);
}

TEST_F(PortTest, UnknownSrbFunctionIsRefused) {
    SrbRequest r;
    SendSrb(pdo_, r, SRB_FUNCTION_FLUSH_QUEUE);
    // The refusal comes straight from dispatch instead of STATUS_PENDING, so the results are read
    // without wait().
    EXPECT_EQ(r.dispatchStatus, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

} // namespace
} // namespace scsiport_test
