// Waits for a cache drive's lock end when nobody is left to wait for: a lock request whose
// client goes away or whose device is removed ends cancelled and never takes the lock; a
// job's reader waiting for its cache drive ends with the job on an abort or a removal. The
// lock itself stays held by whoever held it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

class CacheDriveWaitEndTest : public RecorderJobFixture {
protected:
    NTSTATUS cacheRequest(nt::DeviceHandle& handle, ULONG code, CHAR letter) {
        const CACHE_DRIVE_REQUEST request{0, letter, 0, 0x0102};
        return handle.control(code, &request, sizeof(request), nullptr, 0).status;
    }
    static NTSTATUS lock(nt::DeviceHandle& handle) {
        return handle.control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0).status;
    }
    static NTSTATUS unlock(nt::DeviceHandle& handle) {
        return handle.control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0).status;
    }
    static LONG waiters(PCACHE_DRIVE_RECORD record) {
        return std::atomic_ref<LONG>(record->freeEvent.Waiters).load();
    }
    // The record of drive `letter`, created and bound to the fixture's device.
    PCACHE_DRIVE_RECORD boundRecord(CHAR letter) {
        EXPECT_EQ(cacheRequest(*handle_, IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, letter),
                  STATUS_SUCCESS);
        EXPECT_EQ(cacheRequest(*handle_, IOCTL_CDRECORDER_INIT_CACHE_LOCK, letter), STATUS_SUCCESS);
        return writer_->DownloadCacheDrive;
    }
};

// How a waiting lock request loses its reason to wait: its client cancels that one request,
// the client goes away, or the device is removed.
enum class Gone { RequestCancelled, ClientGoesAway, DeviceRemoved };

struct LockWaitCase {
    const char* name;
    Gone gone;
};

const LockWaitCase kLockWaits[] = {
    {"RequestCancelled", Gone::RequestCancelled},
    {"ClientGoesAway", Gone::ClientGoesAway},
    {"DeviceRemoved", Gone::DeviceRemoved},
};

class LockWaitEndTest : public CacheDriveWaitEndTest,
                        public ::testing::WithParamInterface<LockWaitCase> {};

TEST_P(LockWaitEndTest, TheWaitingRequestEndsCancelledAndNeverTakesTheLock) {
    const LockWaitCase& c = GetParam();
    pnp::DeviceNode* secondNode = plugRecorder();
    std::unique_ptr<nt::DeviceHandle> second;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", second), STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = boundRecord('d');
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(cacheRequest(*second, IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'd'), STATUS_SUCCESS);
    ASSERT_EQ(lock(*handle_), STATUS_SUCCESS);

    nt::TraceCapture trace;
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    nt::RequestCancel oneRequest;
    std::thread locker([&] {
        waited =
            second->control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0, &oneRequest)
                .status;
    });
    ASSERT_TRUE(WaitUntil([&] { return waiters(record) == 1; })) << "the lock never waited";

    std::atomic<bool> removed{false};
    std::thread remover;
    if (c.gone == Gone::RequestCancelled) {
        EXPECT_TRUE(oneRequest.cancel()) << "the waiting request had no cancel routine";
    } else if (c.gone == Gone::ClientGoesAway) {
        EXPECT_EQ(second->abandon(), 1u);
    } else {
        remover = std::thread([&] {
            (void)pnp_->remove(*secondNode, pnp::RemovalStep::Remove);
            removed = true;
        });
    }
    const bool ended = WaitUntil([&] { return waited.load() != STATUS_PENDING; });
    if (!ended)
        (void)unlock(*handle_); // lets the stuck request go, so that the test can end
    locker.join();
    if (remover.joinable())
        remover.join();
    ASSERT_TRUE(ended) << "the waiting lock request did not end";
    EXPECT_EQ(waited.load(), STATUS_CANCELLED);
    EXPECT_EQ(trace.count("Kilnar[1]: LockCacheDrive - cancelled while waiting\n"), 1u)
        << trace.text();
    if (c.gone == Gone::DeviceRemoved) {
        EXPECT_TRUE(removed.load());
    }

    // The lock survives its waiter: still the first client's until it lets go, and then free,
    // not taken by the request that was cancelled.
    EXPECT_TRUE(record->bLocked);
    EXPECT_EQ(unlock(*handle_), STATUS_SUCCESS);
    EXPECT_FALSE(record->bLocked);
    EXPECT_EQ(waiters(record), 0);
    if (c.gone == Gone::RequestCancelled) {
        // Only that request ended: its handle goes on, and a later cancel of the request that
        // has completed touches nothing.
        EXPECT_FALSE(oneRequest.cancel());
        EXPECT_EQ(lock(*second), STATUS_SUCCESS);
        EXPECT_EQ(unlock(*second), STATUS_SUCCESS);
    }
    second.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, LockWaitEndTest, ::testing::ValuesIn(kLockWaits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheDriveWaitEndTest, ALockRequestSentAfterItsClientWentAwayTakesNothing) {
    PCACHE_DRIVE_RECORD record = boundRecord('d');
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(handle_->abandon(), 0u);
    EXPECT_EQ(lock(*handle_), STATUS_CANCELLED);
    EXPECT_FALSE(record->bLocked);
}

TEST_F(CacheDriveWaitEndTest, ALockRequestCancelledBeforeItIsSentTakesNothing) {
    PCACHE_DRIVE_RECORD record = boundRecord('d');
    ASSERT_NE(record, nullptr);
    nt::RequestCancel early;
    EXPECT_FALSE(early.cancel());
    EXPECT_EQ(
        handle_->control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0, &early).status,
        STATUS_CANCELLED);
    EXPECT_FALSE(record->bLocked);
    EXPECT_EQ(lock(*handle_), STATUS_SUCCESS); // the handle itself was not cancelled
    EXPECT_EQ(unlock(*handle_), STATUS_SUCCESS);
}

// How a job whose reader waits for its cache drive ends.
enum class JobEnd { Abort, Removal };

struct ReaderWaitCase {
    const char* name;
    JobEnd end;
};

const ReaderWaitCase kReaderWaits[] = {
    {"Abort", JobEnd::Abort},
    {"Removal", JobEnd::Removal},
};

class ReaderWaitEndTest : public CacheDriveWaitEndTest,
                          public ::testing::WithParamInterface<ReaderWaitCase> {};

TEST_P(ReaderWaitEndTest, TheJobEndsAbortedWithoutTakingTheDrive) {
    const ReaderWaitCase& c = GetParam();
    ASSERT_EQ(allocate(16).status, STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = boundRecord('e');
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(lock(*handle_), STATUS_SUCCESS); // the client holds the drive

    nt::TraceCapture trace;
    JobFields job;
    job.fileName = "\\??\\E:\\images\\disc.bin";
    ASSERT_EQ(startJob(kRecordDisc, job), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return waiters(record) == 1; })) << "the reader never waited";

    if (c.end == JobEnd::Abort) {
        (void)status(/*abort=*/true);
        const bool ended = WaitUntil([&] { return jobSides() == 0; });
        if (!ended)
            (void)unlock(*handle_);
        ASSERT_TRUE(ended) << "the job did not end";
        EXPECT_EQ(status().recordingStatus, ULONG(RECSTAT_ABORTED));
        EXPECT_EQ(gate_.parked(), 0u) << "the source was read without the drive";
    } else {
        std::atomic<bool> removed{false};
        std::thread remover([&] {
            (void)pnp_->remove(*node_, pnp::RemovalStep::SurpriseRemoval);
            (void)pnp_->remove(*node_, pnp::RemovalStep::Remove);
            removed = true;
        });
        const bool ended = WaitUntil([&] { return removed.load(); });
        if (!ended) { // frees the drive as an unlock would, so that the test can end
            KIRQL irql = KfAcquireSpinLock(&record->recordLock);
            record->bLocked = FALSE;
            KeSetEvent(&record->freeEvent, IO_NO_INCREMENT, FALSE);
            KfReleaseSpinLock(&record->recordLock, irql);
        }
        remover.join();
        ASSERT_TRUE(ended) << "the removal waited for the cache drive";
    }
    EXPECT_EQ(
        trace.count("Kilnar: ReadThread - wait for the cache drive ended by abort or shutdown\n"),
        1u)
        << trace.text();
    // Still the client's: the reader neither took nor released it.
    EXPECT_TRUE(record->bLocked);
    EXPECT_EQ(waiters(record), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReaderWaitEndTest, ::testing::ValuesIn(kReaderWaits),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kilnar_test
