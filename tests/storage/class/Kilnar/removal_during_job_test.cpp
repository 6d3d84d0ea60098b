// Removal of a recorder that is recording or still open: the query is refused while a job
// runs, and the final remove, which cannot be refused, aborts the job, waits for both threads
// and only then lets the device's buffers and names go.
#include <gtest/gtest.h>

#include <thread>

#include "recording_fixture.h"

namespace kilnar_test {
namespace {

class RemovalDuringJobTest : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        // The jobs here must end complete once released: waits long enough that a loaded
        // machine does not run the writer into its data wait (600 ms here).
        sys().setTimeScale(0.02);
    }
    // A job whose writer is held inside its first WRITE while the reader waits for room.
    void startHeldJob() {
        JobFields job;
        job.fileName = source("image.bin", SourceBytes(40 * 64 * 2048));
        job.tracks = {TrackRecord{1, 2048, 0, 0, 40 * 64}};
        target_->hold(kWrite10);
        ASSERT_EQ(allocate(16), STATUS_SUCCESS);
        ASSERT_EQ(startJob(job), STATUS_SUCCESS);
        ASSERT_TRUE(target_->waitHeld(kWrite10));
    }
    bool abortRequested() {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const bool requested = writer_->statusRecord.bAbortRequest != 0;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        return requested;
    }
    // Runs the final removal steps on their own thread and lets the held WRITE go once the
    // removal has aborted the job: the WRITE in hand must end before the threads can. (Let go
    // any earlier, the writer may empty every buffer the reader filled before the abort.)
    void unplugReleasingTheWrite(nt::TraceCapture& trace) {
        std::thread unplug([&] { (void)pnp_->unplug(*node_); });
        EXPECT_TRUE(WaitFor(
            [&] { return trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Remove\n"); }));
        EXPECT_TRUE(WaitFor([&] { return abortRequested(); }));
        target_->open(kWrite10);
        unplug.join();
    }
};

TEST_F(RemovalDuringJobTest, QueryRemoveIsRefusedWhileAJobRuns) {
    startHeldJob();
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: busy recording\n"));
    target_->open(kWrite10);
    EXPECT_EQ(awaitEnd().recordingStatus, RECSTAT_COMPLETE);
    EXPECT_EQ(sys().findDevice("\\Device\\VeVaveru0"), fdo_); // the refusal changed nothing
}

TEST_F(RemovalDuringJobTest, SurpriseRemovalThenFinalRemoveEndsTheJobAndLeavesNothing) {
    startHeldJob();
    nt::TraceCapture trace;
    unplugReleasingTheWrite(trace);

    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Surprise Removal\n"));
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: device is open\n"));
    EXPECT_TRUE(trace.contains("Kilnar[0]: ReadThread - ReadStartEvent signaled to shutdown\n"));
    EXPECT_TRUE(trace.contains("Kilnar[0]: WriteThread - WriteStartEvent signaled to shutdown\n"));
    // The packet in hand was finished; the abort stopped the job there.
    EXPECT_EQ(target_->count(kWrite10), 4u);
    EXPECT_EQ(sys().findDevice("\\Device\\VeVaveru0"), nullptr);
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_CACHE_TAG), 0u);
    EXPECT_EQ(sys().outstandingBlocks(nt::kTokenTag), 0u);

    // The client's handle outlived the device; closing it is harmless.
    EXPECT_NO_FATAL_FAILURE((void)handle_->close());
    handle_.reset();
}

// The device interface's name is released even when a handle is still open at the removal.
TEST_F(RemovalDuringJobTest, UnplugWithAnOpenHandleLeaksNothing) {
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->unplug(*node_), STATUS_SUCCESS);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: device is open\n"));
    EXPECT_EQ(sys().outstandingBlocks(PoolTag("Rtls")), 0u); // the interface's name
    EXPECT_EQ(sys().outstandingBlocks(KILNAR_CACHE_TAG), 0u);
    for (const auto& info : sys().interfaces())
        EXPECT_FALSE(info.enabled);
    (void)handle_->close();
    handle_.reset();
}

} // namespace
} // namespace kilnar_test
