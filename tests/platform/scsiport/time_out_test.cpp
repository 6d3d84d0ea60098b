// Every command ends: a command past its SRB's time-out is aborted, its unit reset and the SRB
// completed with SRB_STATUS_TIMEOUT. The time-outs run on the platform's time scale (a second
// lasts a millisecond here), so the tests never wait a time-out's real length.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "port_fixture.h"

namespace scsiport_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<uint8_t> kWriteCdb = {kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const std::vector<uint8_t> kTurCdb = {kTestUnitReady, 0, 0, 0, 0, 0};

// The real time that `seconds` of the platform's time last here.
Clock::duration Real(ULONG seconds) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds * kilnar_test::kTestTimeScale));
}

void ReleaseQueue(PDEVICE_OBJECT pdo) {
    SrbRequest release;
    SendSrb(pdo, release, SRB_FUNCTION_RELEASE_QUEUE);
    ASSERT_EQ(release.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

void ExpectTheUnitGoesOn(PDEVICE_OBJECT pdo) {
    SrbRequest next;
    SendSrb(pdo, next, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    ASSERT_TRUE(next.wait());
    EXPECT_EQ(next.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(PortTest, ACommandPastItsTimeOutIsAbortedItsUnitResetAndItsSrbTimedOut) {
    struct Case {
        ULONG timeOutValue;
        ULONG lasts; // seconds of platform time the command has
    };
    const Case cases[] = {{20, 20}, {0, scsiport::kDefaultTimeOutValue}};
    for (const Case& c : cases) {
        SCOPED_TRACE("TimeOutValue " + std::to_string(c.timeOutValue));
        const nt::TraceCapture trace;
        target_->hold(kWrite10, true); // a unit that never finishes the command by itself
        const size_t resets = target_->resets();
        SrbRequest write;
        const auto sent = Clock::now();
        SendSrb(pdo_, write, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true,
                c.timeOutValue);
        ASSERT_TRUE(write.wait()) << "the command outlived its time-out";
        EXPECT_GE(Clock::now() - sent, Real(c.lasts)) << "aborted before its time-out";
        EXPECT_EQ(write.srb.SrbStatus, SRB_STATUS_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
        EXPECT_EQ(write.srb.DataTransferLength, 0u);
        EXPECT_EQ(write.ioStatus.Status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(target_->resets(), resets + 1) << "the unit was not reset";
        EXPECT_TRUE(bus_->isQueueFrozen(pdo_));
        EXPECT_TRUE(trace.contains("SCSIPORT: unit 2/1/3/0: command 2A timed out after " +
                                   std::to_string(c.lasts) + " s: aborted, unit reset"))
            << trace.text();
        ReleaseQueue(pdo_);
        target_->open(kWrite10);
    }
    ExpectTheUnitGoesOn(pdo_);
}

// A command's time runs from when it reaches the unit: the wait in the queue behind a slow one
// is not its own.
TEST_F(PortTest, TheTimeOutCountsFromTheStartNotFromTheQueue) {
    target_->on(kWrite10, kilnar_test::Reply::good());
    target_->hold(kWrite10);
    SrbRequest slow, queued;
    SendSrb(pdo_, slow, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true, 10000);
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    SendSrb(pdo_, queued, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb, 0, 0, true, 1);
    std::this_thread::sleep_for(5 * Real(1)); // five of its time-outs in the queue
    target_->open(kWrite10);
    ASSERT_TRUE(slow.wait());
    ASSERT_TRUE(queued.wait());
    EXPECT_EQ(slow.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(queued.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(target_->resets(), 0u);
}

// The port cannot end a command whose buffer its target still uses: a target that finishes it
// after the abort (a transport that bounds its commands itself) keeps its outcome, and nothing
// is reset.
TEST_F(PortTest, ACommandItsTargetFinishesAfterTheAbortKeepsItsOutcome) {
    target_->on(kWrite10, kilnar_test::Reply::good());
    target_->hold(kWrite10); // this gate ignores aborts
    SrbRequest write;
    SendSrb(pdo_, write, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true, 1);
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    std::this_thread::sleep_for(10 * Real(1));
    EXPECT_FALSE(write.wait(milliseconds(0))) << "completed while the target still held it";
    target_->open(kWrite10);
    ASSERT_TRUE(write.wait());
    EXPECT_EQ(write.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(write.srb.DataTransferLength, 16u);
    EXPECT_EQ(target_->resets(), 0u);
}

// The host's stop: the command that runs is aborted, what is queued never reaches the unit,
// and what comes after runs as ever.
TEST_F(PortTest, AbortingTheBusEndsTheRunningCommandAndWhatIsQueued) {
    target_->hold(kWrite10, true);
    SrbRequest running, queued;
    SendSrb(pdo_, running, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true,
            60000);
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    SendSrb(pdo_, queued, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb, 0, 0, true, 60000);
    bus_->abortCommands();
    ASSERT_TRUE(running.wait());
    ASSERT_TRUE(queued.wait());
    EXPECT_EQ(running.srb.SrbStatus, SRB_STATUS_ABORTED | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(queued.srb.SrbStatus, SRB_STATUS_ABORTED);
    EXPECT_EQ(target_->count(kTestUnitReady), 0u);
    EXPECT_EQ(target_->resets(), 1u);

    ReleaseQueue(pdo_);
    target_->open(kWrite10);
    ExpectTheUnitGoesOn(pdo_);
}

TEST_F(PortTest, DestroyingAUnitAbortsTheCommandThatRuns) {
    target_->hold(kWrite10, true);
    SrbRequest running;
    SendSrb(pdo_, running, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true,
            60000);
    ASSERT_TRUE(target_->waitHeld(kWrite10));
    auto destroyed = std::async(std::launch::async, [this] { bus_->destroyUnit(pdo_); });
    if (destroyed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        target_->open(kWrite10);
        FAIL() << "the unit waited for the command to end by itself";
    }
    ASSERT_TRUE(running.wait());
    EXPECT_EQ(SRB_STATUS(running.srb.SrbStatus), SRB_STATUS_ABORTED);
}

} // namespace
} // namespace scsiport_test
