// The SCSI generic transport without a device: what each SG_IO carries, and what the kernel's
// answers become for the SCSI port.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "targets/sg_target.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

// A device node that keeps what it was asked and answers through `answer`.
class FakeSgDevice final : public SgDevice {
public:
    // A copy of the header fields taken during the call. The header points at the caller's CDB, so
    // the bytes are copied; for the data buffer only its presence is kept.
    struct Seen {
        std::vector<uint8_t> cdb;
        int direction;
        unsigned length;
        bool hasData;
        unsigned timeout;
        unsigned senseRoom;
    };
    // Returns 0 or an errno value, standing in for the result of the ioctl itself; SCSI, host and
    // driver statuses go into the header instead. The default leaves the header untouched, which
    // reads as GOOD with no residual.
    std::function<int(sg_io_hdr_t&)> answer = [](sg_io_hdr_t&) { return 0; };
    // Null records nothing. The vector belongs to the test and must outlive the device.
    std::vector<Seen>* seen = nullptr;
    uint32_t transferLimit = 0;

    // The request is recorded before the answer runs, since the answer may change the header.
    int io(sg_io_hdr_t& header) override {
        EXPECT_EQ(header.interface_id, 'S');
        if (seen)
            seen->push_back({std::vector<uint8_t>(header.cmdp, header.cmdp + header.cmd_len),
                             header.dxfer_direction, header.dxfer_len, header.dxferp != nullptr,
                             header.timeout, header.mx_sb_len});
        return answer(header);
    }
    uint32_t maximumTransferBytes() override { return transferLimit; }
};

// Answers INQUIRY with this identity, and everything else with GOOD.
int InquiryAnswer(sg_io_hdr_t& header) {
    // INQUIRY. The copies below end at byte 35, so the request must ask for at least 36 bytes.
    if (header.cmdp[0] == 0x12) {
        auto* data = static_cast<uint8_t*>(header.dxferp);
        std::memset(data, ' ', header.dxfer_len);
        // Peripheral type 5, a CD/DVD device; bit 7 of the next byte marks the medium removable.
        data[0] = 0x05;
        data[1] = 0x80;
        // INQUIRY text fields have fixed widths of 8, 16 and 4 bytes, padded with spaces; the
        // identity test expects the padding gone.
        std::memcpy(data + 8, "PLEXTOR ", 8);
        std::memcpy(data + 16, "DVDR   PX-716A  ", 16);
        std::memcpy(data + 32, "1.11", 4);
    }
    return 0;
}

// One answer of the kernel and the outcome it must become. The name also becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct OutcomeCase {
    const char* name;
    int ioError;
    uint16_t hostStatus;
    uint16_t driverStatus;
    uint8_t status;
    int residual;
    TransportFailure failure;
    uint32_t bytesMoved; // of 4096
};

// Without a failure, bytes moved are 4096 less the residual, held between 0 and 4096: 1024 gives
// 3072, -5 gives 4096, 9999 gives 0. With a failure nothing counts as moved, even at residual 0.
// Only the low four bits of the driver status name an error, so 0x10 is no failure.
const OutcomeCase kOutcomes[] = {
    {"GoodMovesEverything", 0, 0x00, 0x0, 0x00, 0, TransportFailure::None, 4096},
    {"ResidualIsWhatDidNotMove", 0, 0x00, 0x0, 0x00, 1024, TransportFailure::None, 3072},
    {"NegativeResidualMovesEverything", 0, 0x00, 0x0, 0x00, -5, TransportFailure::None, 4096},
    {"OversizedResidualMovesNothing", 0, 0x00, 0x0, 0x00, 9999, TransportFailure::None, 0},
    {"BusyScsiStatusPassesThrough", 0, 0x00, 0x0, 0x08, 0, TransportFailure::None, 4096},
    {"NoConnectIsASelectionTimeout", 0, 0x01, 0x0, 0, 0, TransportFailure::SelectionTimeout, 0},
    {"BadTargetIsASelectionTimeout", 0, 0x04, 0x0, 0, 0, TransportFailure::SelectionTimeout, 0},
    {"FailfastIsASelectionTimeout", 0, 0x0F, 0x0, 0, 0, TransportFailure::SelectionTimeout, 0},
    {"BusBusyIsBusy", 0, 0x02, 0x0, 0, 0, TransportFailure::Busy, 0},
    {"RequeueIsBusy", 0, 0x0D, 0x0, 0, 0, TransportFailure::Busy, 0},
    {"HostTimeoutIsACommandTimeout", 0, 0x03, 0x0, 0, 0, TransportFailure::CommandTimeout, 0},
    {"AbortIsAborted", 0, 0x05, 0x0, 0, 0, TransportFailure::Aborted, 0},
    {"ParityIsAParityError", 0, 0x06, 0x0, 0, 0, TransportFailure::ParityError, 0},
    {"ResetIsABusReset", 0, 0x08, 0x0, 0, 0, TransportFailure::BusReset, 0},
    {"DisruptedTransportIsABusReset", 0, 0x0E, 0x0, 0, 0, TransportFailure::BusReset, 0},
    {"HostErrorIsAnAdapterError", 0, 0x07, 0x0, 0, 0, TransportFailure::AdapterError, 0},
    {"UnknownHostStatusIsAnAdapterError", 0, 0x42, 0x0, 0, 0, TransportFailure::AdapterError, 0},
    {"DriverTimeoutIsACommandTimeout", 0, 0x00, 0x6, 0, 0, TransportFailure::CommandTimeout, 0},
    {"DriverBusyIsBusy", 0, 0x00, 0x1, 0, 0, TransportFailure::Busy, 0},
    {"DriverHardErrorIsAnAdapterError", 0, 0x00, 0x7, 0, 0, TransportFailure::AdapterError, 0},
    {"SuggestionsAloneAreNoFailure", 0, 0x00, 0x10, 0x00, 0, TransportFailure::None, 4096},
    {"GoneDeviceIsASelectionTimeout", ENODEV, 0, 0, 0, 0, TransportFailure::SelectionTimeout, 0},
    {"RefusedRequestIsAnAdapterError", EINVAL, 0, 0, 0, 0, TransportFailure::AdapterError, 0},
    {"BusyNodeIsBusy", EBUSY, 0, 0, 0, 0, TransportFailure::Busy, 0},
};

class SgOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SgOutcomeTest, TheKernelsVerdictBecomesThePortsOutcome) {
    const OutcomeCase& c = GetParam();
    // Zeroed, so the sense length stays 0 unless set; that is why no case below may report valid
    // sense.
    sg_io_hdr_t header{};
    header.dxfer_len = 4096;
    header.host_status = c.hostStatus;
    header.driver_status = c.driverStatus;
    header.status = c.status;
    header.resid = c.residual;
    const ScsiOutcome outcome = SgOutcome(header, c.ioError);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.bytesMoved, c.bytesMoved);
    // The SCSI status is compared only when the transport delivered the command; after a failure
    // it carries no verdict.
    if (c.failure == TransportFailure::None) {
        EXPECT_EQ(outcome.status, c.status);
    }
    EXPECT_FALSE(outcome.senseValid);
}

INSTANTIATE_TEST_SUITE_P(Answers, SgOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SgOutcomeSenseTest, CheckConditionCarriesAtMostTheSenseThePortKeeps) {
    uint8_t sense[32];
    // Each byte differs from its neighbours (0xA0, 0xA1 and so on), so a shifted or repeated copy
    // would show.
    for (size_t i = 0; i < sizeof sense; i++)
        sense[i] = uint8_t(0xA0 + i);
    sg_io_hdr_t header{};
    header.status = 0x02;
    // Driver status 8 only announces that sense data is present, so it must not turn into a
    // transport failure.
    header.driver_status = 0x08;
    header.sbp = sense;
    header.sb_len_wr = 32;
    ScsiOutcome outcome = SgOutcome(header, 0);
    EXPECT_EQ(outcome.failure, TransportFailure::None);
    EXPECT_EQ(outcome.status, 0x02);
    ASSERT_TRUE(outcome.senseValid);
    // Compares as many bytes as the outcome holds, which must not exceed the 32 in the source.
    EXPECT_EQ(std::memcmp(outcome.sense.data(), sense, outcome.sense.size()), 0);

    // A short sense fills only its own bytes.
    header.sb_len_wr = 8;
    outcome = SgOutcome(header, 0);
    ASSERT_TRUE(outcome.senseValid);
    // With 8 bytes written, index 7 is the last one copied (0xA0 + 7). Index 8 must be zero
    // although the source buffer still holds 0xA8 there.
    EXPECT_EQ(outcome.sense[7], 0xA7);
    EXPECT_EQ(outcome.sense[8], 0x00);
}

class SgTargetTest : public ::testing::Test {
protected:
    // The raw pointer is taken before ownership moves into the target, so device_ is valid only
    // while that target lives. The answer must be set before create, which sends INQUIRY; seen_
    // therefore already holds one request on return. A fatal assertion cannot be used in a
    // function that returns a value, so callers check for null themselves.
    std::unique_ptr<SgTarget> make(uint32_t transferLimit = 0) {
        auto device = std::make_unique<FakeSgDevice>();
        device_ = device.get();
        device_->answer = InquiryAnswer;
        device_->seen = &seen_;
        device_->transferLimit = transferLimit;
        std::string error;
        auto target = SgTarget::create(std::move(device), error);
        EXPECT_NE(target, nullptr) << error;
        return target;
    }
    FakeSgDevice* device_ = nullptr; // owned by the target
    std::vector<FakeSgDevice::Seen> seen_;
};

TEST_F(SgTargetTest, TheIdentityAndLimitComeFromTheDevice) {
    auto target = make(0x10000);
    ASSERT_NE(target, nullptr);
    const scsiport::InquiryIdentity identity = target->identity();
    EXPECT_EQ(identity.peripheralType, 5);
    EXPECT_TRUE(identity.removable);
    EXPECT_EQ(identity.vendor, "PLEXTOR");
    EXPECT_EQ(identity.product, "DVDR   PX-716A");
    EXPECT_EQ(identity.revision, "1.11");
    EXPECT_EQ(target->maximumTransferLength(), 0x10000u);
    // Creation sends a single INQUIRY, and reading the identity and the limit sends nothing more.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(seen_[0].length, 36u);
}

TEST_F(SgTargetTest, ADeviceThatDoesNotAnswerInquiryIsRefused) {
    // Three ways to fail: the request itself errors, the device returns CHECK CONDITION, or only
    // 36 - 30 = 6 bytes arrive, too few for the identity.
    for (const auto& answer :
         std::vector<std::function<int(sg_io_hdr_t&)>>{[](sg_io_hdr_t&) { return ENODEV; },
                                                       [](sg_io_hdr_t& h) {
                                                           h.status = 0x02;
                                                           return 0;
                                                       },
                                                       [](sg_io_hdr_t& h) {
                                                           h.resid = 30; // six bytes of identity
                                                           return 0;
                                                       }}) {
        auto device = std::make_unique<FakeSgDevice>();
        device->answer = answer;
        std::string error;
        EXPECT_EQ(SgTarget::create(std::move(device), error), nullptr);
        EXPECT_EQ(error, "the device does not answer INQUIRY");
    }
}

TEST_F(SgTargetTest, EachCommandIsOneRequestWithItsDirectionDataAndTimeout) {
    auto target = make();
    ASSERT_NE(target, nullptr);
    // Drops the INQUIRY from creation, so the indexes below count only this test's commands.
    seen_.clear();
    std::vector<uint8_t> block(2048, 0x5A);
    // WRITE(10) of one block at LBA 16, matching the 2048-byte buffer.
    const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 16, 0, 0, 1, 0};
    const uint8_t testUnitReady[6] = {};
    ScsiCommand write;
    write.cdb = write10;
    write.direction = DataDirection::Out;
    write.data = block;
    write.timeoutSeconds = 15;
    EXPECT_EQ(target->execute(write).bytesMoved, 2048u);
    ScsiCommand ready;
    ready.cdb = testUnitReady;
    ready.data = block; // a buffer with no direction is not sent
    EXPECT_EQ(target->execute(ready).failure, TransportFailure::None);

    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].cdb, std::vector<uint8_t>(write10, write10 + 10));
    EXPECT_EQ(seen_[0].direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(seen_[0].length, 2048u);
    // The header counts milliseconds, the command seconds: 15 becomes 15000.
    EXPECT_EQ(seen_[0].timeout, 15000u);
    // Room for at least a fixed-format sense of 18 bytes.
    EXPECT_GE(seen_[0].senseRoom, 18u);
    EXPECT_EQ(seen_[1].direction, SG_DXFER_NONE);
    EXPECT_EQ(seen_[1].length, 0u);
    EXPECT_FALSE(seen_[1].hasData);
    // The second command left its timeout unset, so the default applies.
    EXPECT_EQ(seen_[1].timeout, SgTarget::kDefaultTimeoutSeconds * 1000);
}

TEST_F(SgTargetTest, ACdbTheKernelCannotCarryIsRefusedUnsent) {
    auto target = make();
    ASSERT_NE(target, nullptr);
    seen_.clear();
    // One byte more than 16; the empty CDB below is the other end of the range.
    const uint8_t tooLong[17] = {0x2A};
    ScsiCommand command;
    command.cdb = tooLong;
    EXPECT_EQ(target->execute(command).failure, TransportFailure::AdapterError);
    command.cdb = {};
    EXPECT_EQ(target->execute(command).failure, TransportFailure::AdapterError);
    EXPECT_TRUE(seen_.empty());
}

TEST(SgDeviceTest, ANodeThatIsNotScsiGenericIsRefusedWithTheReason) {
    std::string error;
    EXPECT_EQ(OpenSgDevice("/nonexistent/sg9", error), nullptr);
    // Only the start is matched, because the reason that follows comes from the system.
    EXPECT_NE(error.find("cannot open /nonexistent/sg9"), std::string::npos) << error;
    // This node opens but rejects the SG_IO request. The exact match also shows that the earlier
    // message was replaced, not appended to.
    EXPECT_EQ(OpenSgDevice("/dev/null", error), nullptr);
    EXPECT_EQ(error, "/dev/null does not take SCSI generic requests (SG_IO)");
}

} // namespace
} // namespace targets
