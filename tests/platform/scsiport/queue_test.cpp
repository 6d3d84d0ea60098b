// The unit's queue: one command at a time in arrival order, frozen after a failure until
// released, with the release itself never waiting behind the queue.
#include <gtest/gtest.h>

#include "port_fixture.h"

namespace scsiport_test {
namespace {

using kilnar_test::Reply;
using std::chrono::milliseconds;

const std::vector<uint8_t> kWriteCdb = {kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const std::vector<uint8_t> kTurCdb = {kTestUnitReady, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kInquiryCdb = {kInquiry, 0, 0, 0, 36, 0};

// A command queued while an earlier one is still running must not run once that one has
// failed and frozen the queue.
TEST_F(PortTest, FrozenQueueHoldsLaterCommandsUntilReleased) {
    target_->hold(kWrite10);
    target_->on(kWrite10, Reply::checkCondition(0x03, 0x0C, 0x00));
    SrbRequest failing;
    SendSrb(pdo_, failing, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16);
    ASSERT_TRUE(target_->waitHeld(kWrite10));

    SrbRequest later;
    SendSrb(pdo_, later, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    EXPECT_EQ(later.dispatchStatus, STATUS_PENDING);
    target_->open(kWrite10);
    ASSERT_TRUE(failing.wait());
    EXPECT_EQ(failing.srb.SrbStatus,
              SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_TRUE(bus_->isQueueFrozen(pdo_));

    EXPECT_FALSE(later.wait(milliseconds(30))) << "a command ran on a frozen queue";
    EXPECT_EQ(target_->count(kTestUnitReady), 0u);

    SrbRequest release;
    SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_QUEUE);
    EXPECT_EQ(release.dispatchStatus, STATUS_SUCCESS);
    EXPECT_EQ(release.srb.SrbStatus, SRB_STATUS_SUCCESS);

    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(target_->count(kTestUnitReady), 1u);
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
}

TEST_F(PortTest, CommandsRunOneAtATimeInArrivalOrder) {
    target_->hold(kTestUnitReady);
    SrbRequest first, second, third;
    SendSrb(pdo_, first, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    ASSERT_TRUE(target_->waitHeld(kTestUnitReady));
    SendSrb(pdo_, second, SRB_FUNCTION_EXECUTE_SCSI, kInquiryCdb, SRB_FLAGS_DATA_IN, 36);
    SendSrb(pdo_, third, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_NO_QUEUE_FREEZE);

    // Requests that are not commands are answered while the queue is busy.
    SrbRequest claim;
    SendSrb(pdo_, claim, SRB_FUNCTION_CLAIM_DEVICE);
    EXPECT_EQ(claim.dispatchStatus, STATUS_SUCCESS);
    EXPECT_EQ(target_->commands().size(), 1u);

    target_->open(kTestUnitReady);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    ASSERT_TRUE(third.wait());
    const auto commands = target_->commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].opcode(), kTestUnitReady);
    EXPECT_EQ(commands[1].opcode(), kInquiry);
    EXPECT_EQ(commands[2].opcode(), kWrite10);
    EXPECT_EQ(second.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second.data.data()) + 8, 8), "KILNAR  ");
    // The unknown opcode failed without freezing, as its flags asked.
    EXPECT_EQ(third.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_FALSE(bus_->isQueueFrozen(pdo_));
}

TEST_F(PortTest, DestroyingUnitAbortsWhatIsStillQueued) {
    target_->on(kTestUnitReady, Reply::transport(scsiport::TransportFailure::BusReset));
    SrbRequest failing, queued;
    SendSrb(pdo_, failing, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    ASSERT_TRUE(failing.wait());
    SendSrb(pdo_, queued, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);

    bus_->destroyUnit(pdo_);
    ASSERT_TRUE(queued.wait());
    EXPECT_EQ(queued.srb.SrbStatus, SRB_STATUS_ABORTED);
    EXPECT_EQ(queued.ioStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(sys().findDevice("\\Device\\Scsi\\Port2Unit0"), nullptr);
    EXPECT_TRUE(bus_->units().empty());
}

} // namespace
} // namespace scsiport_test
