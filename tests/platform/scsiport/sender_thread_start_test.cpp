// An adapter that starts idle commands on the sender's thread: a command that finds the unit
// idle runs before the dispatch returns, on the thread that sent it; anything that finds it
// busy or frozen still waits its turn on the queue thread, in arrival order.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <future>
#include <thread>

#include "port_fixture.h"
#include "real_time_probe.h"

namespace scsiport_test {
namespace {

using kilnar_test::Reply;
using std::chrono::milliseconds;

const std::vector<uint8_t> kTurCdb = {kTestUnitReady, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kInquiryCdb = {kInquiry, 0, 0, 0, 36, 0};
const std::vector<uint8_t> kWriteCdb = {kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0};

class SenderThreadStartTest : public PortTest {
protected:
    scsiport::AdapterLimits limits() const override {
        scsiport::AdapterLimits l = PortTest::limits();
        l.startOnSenderThread = startOnSender_;
        return l;
    }
    void SetUp() override {
        PortTest::SetUp();
        target_->setHandler([this](const scsiport::ScsiCommand&) {
            int policy = -1;
            sched_param param{};
            (void)pthread_getschedparam(pthread_self(), &policy, &param);
            std::lock_guard lock(threadsMutex_);
            threads_.push_back(std::this_thread::get_id());
            policies_.push_back({policy, param.sched_priority});
            return std::nullopt;
        });
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(threadsMutex_);
        return threads_;
    }

    std::vector<std::pair<int, int>> policies() {
        std::lock_guard lock(threadsMutex_);
        return policies_;
    }

    bool startOnSender_ = true;
    std::mutex threadsMutex_;
    std::vector<std::thread::id> threads_;      // the thread each command ran on
    std::vector<std::pair<int, int>> policies_; // its scheduling policy and priority
};

class DefaultAdapterTest : public SenderThreadStartTest {
protected:
    DefaultAdapterTest() { startOnSender_ = false; }
};

TEST_F(SenderThreadStartTest, IdleUnitRunsTheCommandBeforeTheDispatchReturns) {
    SrbRequest inquiry;
    SendSrb(pdo_, inquiry, SRB_FUNCTION_EXECUTE_SCSI, kInquiryCdb, SRB_FLAGS_DATA_IN, 36);
    EXPECT_EQ(inquiry.dispatchStatus, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&inquiry.done), 1) << "completed before the dispatch returned";
    EXPECT_EQ(inquiry.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(inquiry.ioStatus.Information, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data.data()) + 8, 8), "KILNAR  ");
    ASSERT_EQ(threads().size(), 1u);
    EXPECT_EQ(threads()[0], std::this_thread::get_id());
}

// The queue thread runs at the top priority, as the adapter's own work runs above every thread:
// in the host's real-time class only when the system asks for real-time priorities (the
// mapping's own test covers that), ordinary scheduling for a system like this one that does
// not.
TEST_F(DefaultAdapterTest, CommandsRunOnTheQueueThreadAtTheTopPriority) {
    SrbRequest tur;
    SendSrb(pdo_, tur, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    EXPECT_EQ(tur.dispatchStatus, STATUS_PENDING);
    ASSERT_TRUE(tur.wait());
    ASSERT_EQ(threads().size(), 1u);
    EXPECT_NE(threads()[0], std::this_thread::get_id());
    const auto expected =
        kilnar_test::RealTimePermitted() && nt::System::current().realTimePriorities()
            ? std::make_pair(int(SCHED_RR), 16)
            : std::make_pair(int(SCHED_OTHER), 0);
    EXPECT_EQ(policies()[0], expected);
}

// A failure on the sender's thread freezes the queue as on the queue thread: the next
// command waits for the release, and then runs on the queue thread.
TEST_F(SenderThreadStartTest, FailureFreezesTheQueueForTheNextCommand) {
    target_->on(kWrite10, Reply::checkCondition(0x03, 0x0C, 0x00));
    SrbRequest failing;
    SendSrb(pdo_, failing, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16);
    EXPECT_EQ(failing.dispatchStatus, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(failing.srb.SrbStatus,
              SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(failing.sense[12], 0x0C);
    EXPECT_TRUE(bus_->isQueueFrozen(pdo_));

    SrbRequest later;
    SendSrb(pdo_, later, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    EXPECT_EQ(later.dispatchStatus, STATUS_PENDING);
    EXPECT_FALSE(later.wait(milliseconds(30))) << "a command ran on a frozen queue";

    SrbRequest release;
    SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_QUEUE);
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // The scripted failure answers before the handler: only the later command is seen there.
    const auto ran = threads();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_NE(ran[0], std::this_thread::get_id());
}

// While one sender's command runs, the next waits on the queue and runs after it.
TEST_F(SenderThreadStartTest, BusyUnitQueuesInArrivalOrder) {
    target_->hold(kTestUnitReady);
    SrbRequest first;
    std::thread sender([&] { SendSrb(pdo_, first, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb); });
    ASSERT_TRUE(target_->waitHeld(kTestUnitReady));

    SrbRequest second;
    SendSrb(pdo_, second, SRB_FUNCTION_EXECUTE_SCSI, kInquiryCdb, SRB_FLAGS_DATA_IN, 36);
    EXPECT_EQ(second.dispatchStatus, STATUS_PENDING);
    EXPECT_FALSE(second.wait(milliseconds(30))) << "two commands ran at once";

    target_->open(kTestUnitReady);
    sender.join();
    EXPECT_EQ(first.dispatchStatus, STATUS_SUCCESS);
    ASSERT_TRUE(second.wait());
    const auto commands = target_->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].opcode(), kTestUnitReady);
    EXPECT_EQ(commands[1].opcode(), kInquiry);
    const auto ran = threads();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_NE(ran[0], std::this_thread::get_id());
    EXPECT_NE(ran[1], ran[0]);
    EXPECT_NE(ran[1], std::this_thread::get_id());
}

// A sender above PASSIVE_LEVEL must not wait in the target: its command is queued.
TEST_F(SenderThreadStartTest, SenderAbovePassiveLevelIsQueued) {
    SrbRequest tur;
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    SendSrb(pdo_, tur, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb);
    KfLowerIrql(old);
    EXPECT_EQ(tur.dispatchStatus, STATUS_PENDING);
    ASSERT_TRUE(tur.wait());
    ASSERT_EQ(threads().size(), 1u);
    EXPECT_NE(threads()[0], std::this_thread::get_id());
}

// Taking the unit away waits for a command still running on a sender's thread, then aborts
// what is queued behind it.
TEST_F(SenderThreadStartTest, DestroyingTheUnitWaitsForTheSendersCommand) {
    target_->hold(kTestUnitReady);
    SrbRequest running;
    std::thread sender([&] { SendSrb(pdo_, running, SRB_FUNCTION_EXECUTE_SCSI, kTurCdb); });
    ASSERT_TRUE(target_->waitHeld(kTestUnitReady));
    SrbRequest queued;
    SendSrb(pdo_, queued, SRB_FUNCTION_EXECUTE_SCSI, kInquiryCdb, SRB_FLAGS_DATA_IN, 36);

    std::atomic<bool> destroyed{false};
    std::thread remover([&] {
        bus_->destroyUnit(pdo_);
        destroyed = true;
    });
    // The removal has begun once the port asks the running command to end (this target's gate
    // does not honour that: the command runs on as one that cannot be stopped would).
    ASSERT_TRUE(target_->waitAbortAsked(kTestUnitReady));
    EXPECT_FALSE(queued.wait(milliseconds(30)));
    EXPECT_FALSE(destroyed.load()) << "the unit went while its command still ran";
    target_->open(kTestUnitReady);
    sender.join();
    remover.join();
    EXPECT_EQ(running.srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(queued.wait());
    EXPECT_EQ(queued.srb.SrbStatus, SRB_STATUS_ABORTED);
    EXPECT_EQ(target_->count(kInquiry), 0u);
}

// A command that runs on the sender's own thread is timed the same way: the dispatch returns.
TEST_F(SenderThreadStartTest, ACommandOnTheSendersThreadEndsAtItsTimeOut) {
    target_->hold(kWrite10, true);
    SrbRequest write;
    auto sent = std::async(std::launch::async, [&] {
        SendSrb(pdo_, write, SRB_FUNCTION_EXECUTE_SCSI, kWriteCdb, SRB_FLAGS_DATA_OUT, 16, true,
                20);
    });
    if (sent.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        target_->open(kWrite10);
        FAIL() << "the dispatch did not return at the command's time-out";
    }
    EXPECT_EQ(write.dispatchStatus, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(write.srb.SrbStatus, SRB_STATUS_TIMEOUT | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(target_->resets(), 1u);
    SrbRequest release;
    SendSrb(pdo_, release, SRB_FUNCTION_RELEASE_QUEUE);
}

} // namespace
} // namespace scsiport_test
