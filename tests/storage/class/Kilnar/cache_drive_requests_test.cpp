// The cache-drive requests: registering volumes, binding a record to a device, and its lock,
// which a second locker waits for until an unlock while other requests go on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "recorder_job_fixture.h"

namespace kilnar_test {
namespace {

// Drives the cache-drive records through device control requests, the way a client does. A record
// is created for a letter, a device is bound to it by letter, and only then can that device lock
// and unlock it. The binding is kept per device in DownloadCacheDrive while the records are shared
// by the driver, so two devices bound to one record compete for its lock. The helpers return when
// the request has ended, so a lock that has to wait needs a thread of its own.
class CacheDriveRequestsTest : public RecorderJobFixture {
protected:
    // The length told to the driver is separate from the data, so a test can claim 7 or 16 bytes
    // while the buffer holds a full record followed by zeros. None of these requests returns data,
    // hence information must be 0 on failure and success alike.
    NTSTATUS send(std::unique_ptr<nt::DeviceHandle>& handle, ULONG code, CHAR letter,
                  USHORT address = 0x0102, ULONG length = sizeof(CACHE_DRIVE_REQUEST)) {
        // Room for an input longer than the record.
        uint8_t input[2 * sizeof(CACHE_DRIVE_REQUEST)] = {};
        const CACHE_DRIVE_REQUEST request{0, letter, 0, address};
        std::memcpy(input, &request, sizeof(request));
        auto result = handle->control(code, input, length, nullptr, 0);
        EXPECT_EQ(result.information, 0u);
        return result.status;
    }
    NTSTATUS create(CHAR letter, USHORT address = 0x0102,
                    ULONG length = sizeof(CACHE_DRIVE_REQUEST)) {
        return send(handle_, IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, letter, address, length);
    }
    // The address goes out as 0, because the driver finds the record by its letter alone.
    NTSTATUS bind(CHAR letter, ULONG length = sizeof(CACHE_DRIVE_REQUEST)) {
        return send(handle_, IOCTL_CDRECORDER_INIT_CACHE_LOCK, letter, 0, length);
    }
    NTSTATUS lock(std::unique_ptr<nt::DeviceHandle>& handle) {
        return handle->control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0).status;
    }
    NTSTATUS unlock(std::unique_ptr<nt::DeviceHandle>& handle) {
        return handle->control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0).status;
    }
    ULONG records() { return *symbol<ULONG>("cacheDriveRecordCount"); }
};

TEST_F(CacheDriveRequestsTest, CreateNeedsTheWholeRecordAndALetter) {
    nt::TraceCapture trace;
    EXPECT_EQ(create('F', 0x0001, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(create('4', 0x0001), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(trace.text(), "");
    EXPECT_EQ(create('F', 0x0001, 16), STATUS_SUCCESS); // a longer input is fine
    // The address already has its record from the longer request, so this one only adds to it: the
    // count stays at 1 and the trace has a single "added" line.
    EXPECT_EQ(create('F', 0x0001), STATUS_SUCCESS);
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(trace.count("Kilnar: QuorinCacheDriveCreate - added drive 'F' at address 0001H"), 1u);
}

TEST_F(CacheDriveRequestsTest, LockAndUnlockNeedABoundRecord) {
    nt::TraceCapture trace;
    EXPECT_EQ(lock(handle_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unlock(handle_), STATUS_UNSUCCESSFUL);
    // Binding before any record exists succeeds, and binds none.
    EXPECT_EQ(bind('d'), STATUS_SUCCESS);
    EXPECT_EQ(lock(handle_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(trace.text(),
              std::string("Kilnar[0]: LockCacheDrive - DownloadCacheDrive is NULL\n") +
                  "Kilnar[0]: UnlockCacheDrive - DownloadCacheDrive is NULL\n" +
                  "Kilnar[0]: LockCacheDrive - DownloadCacheDrive is NULL\n");
}

TEST_F(CacheDriveRequestsTest, ABindingThatFailsLeavesNoneBound) {
    ASSERT_EQ(create('d'), STATUS_SUCCESS);
    ASSERT_EQ(bind('D'), STATUS_SUCCESS);
    ASSERT_NE(writer_->DownloadCacheDrive, nullptr);

    nt::TraceCapture trace;
    EXPECT_EQ(bind('d', 7), STATUS_INVALID_PARAMETER);
    EXPECT_NE(writer_->DownloadCacheDrive, nullptr); // a short request changes nothing
    // Another record exists, so an unknown letter is an error here and not the success seen with
    // no records at all. The failed lookup also drops the earlier binding, which is why the lock
    // that follows is refused.
    EXPECT_EQ(bind('x'), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(writer_->DownloadCacheDrive, nullptr);
    EXPECT_EQ(lock(handle_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(
        trace.text(),
        std::string("Kilnar[0]: InitCacheLock - InputBufferLength too small\n") +
            "Kilnar[0]: InitCacheLock - QuorinCacheDriveLocate failed, Status = 0xC0000034\n" +
            "Kilnar[0]: LockCacheDrive - DownloadCacheDrive is NULL\n");
}

TEST_F(CacheDriveRequestsTest, BindingAgainReleasesTheRecordHeld) {
    ASSERT_EQ(create('d', 0x0001), STATUS_SUCCESS);
    ASSERT_EQ(create('e', 0x0002), STATUS_SUCCESS);
    ASSERT_EQ(bind('d'), STATUS_SUCCESS);
    ASSERT_EQ(lock(handle_), STATUS_SUCCESS);
    // Kept here because the next bind replaces the device's pointer, and the old record has to be
    // checked after that.
    PCACHE_DRIVE_RECORD first = writer_->DownloadCacheDrive;
    EXPECT_TRUE(first->bLocked);

    // Unlock acts on the bound record, so a lock left on the old one could no longer be released
    // through this device. The new record is bound but not locked.
    ASSERT_EQ(bind('e'), STATUS_SUCCESS);
    EXPECT_FALSE(first->bLocked);
    ASSERT_NE(writer_->DownloadCacheDrive, nullptr);
    EXPECT_EQ(writer_->DownloadCacheDrive->address, 0x0002);
    EXPECT_FALSE(writer_->DownloadCacheDrive->bLocked);
}

// A second locker, on another device bound to the same cache drive, waits inside the driver
// until the first one unlocks; meanwhile its own device and the first client go on.
TEST_F(CacheDriveRequestsTest, AHeldLockBlocksASecondLockUntilUnlock) {
    plugRecorder();
    std::unique_ptr<nt::DeviceHandle> second;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", second), STATUS_SUCCESS);
    ASSERT_EQ(create('d'), STATUS_SUCCESS);
    ASSERT_EQ(bind('d'), STATUS_SUCCESS);
    ASSERT_EQ(send(second, IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'D'), STATUS_SUCCESS);
    PCACHE_DRIVE_RECORD record = writer_->DownloadCacheDrive;
    ASSERT_EQ(lock(handle_), STATUS_SUCCESS);

    std::atomic<NTSTATUS> secondLock{STATUS_PENDING};
    std::thread locker([&] { secondLock = lock(second); });
    // Waiting for the count to reach 1 shows that the second lock is inside the driver's wait; a
    // pending status alone could also mean its thread has not started. The count changes on
    // another thread, hence the atomic read.
    ASSERT_TRUE(WaitUntil([&] {
        return std::atomic_ref<LONG>(record->freeEvent.Waiters).load() == 1;
    })) << "the second lock never waited";
    EXPECT_EQ(secondLock.load(), STATUS_PENDING);

    // Other requests are served while the second lock waits.
    RECORDING_STATUS record0 = status();
    EXPECT_EQ(record0.recordingStatus, RECSTAT_IDLE);
    uint8_t output[64];
    EXPECT_EQ(second->control(IOCTL_CDRECORDER_RECORDING_STATUS, nullptr, 0, output, 64).status,
              STATUS_SUCCESS);
    EXPECT_EQ(secondLock.load(), STATUS_PENDING);

    ASSERT_EQ(unlock(handle_), STATUS_SUCCESS);
    // The unlock wakes the waiter, which takes the lock before its request returns, so after the
    // join bLocked is set again.
    locker.join();
    EXPECT_EQ(secondLock.load(), STATUS_SUCCESS);
    EXPECT_TRUE(record->bLocked); // now the second client's

    // And the first client, locking again, waits for the second in turn.
    std::atomic<NTSTATUS> firstAgain{STATUS_PENDING};
    std::thread relocker([&] { firstAgain = lock(handle_); });
    ASSERT_TRUE(
        WaitUntil([&] { return std::atomic_ref<LONG>(record->freeEvent.Waiters).load() == 1; }));
    EXPECT_EQ(firstAgain.load(), STATUS_PENDING);
    ASSERT_EQ(unlock(second), STATUS_SUCCESS);
    relocker.join();
    EXPECT_EQ(firstAgain.load(), STATUS_SUCCESS);
    ASSERT_EQ(unlock(handle_), STATUS_SUCCESS);
    EXPECT_EQ(second->close(), STATUS_SUCCESS);
}

TEST_F(CacheDriveRequestsTest, CacheDrivesServeTheRequestsToo) {
    plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    std::unique_ptr<nt::DeviceHandle> cache;
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru1", cache), STATUS_SUCCESS);
    // The record goes to the driver-wide list whichever device carries the request; the bind then
    // finds 'g' by 'G' and gives this device its own binding to lock.
    EXPECT_EQ(send(cache, IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'g', 0x0009), STATUS_SUCCESS);
    EXPECT_EQ(send(cache, IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'G'), STATUS_SUCCESS);
    EXPECT_EQ(lock(cache), STATUS_SUCCESS);
    EXPECT_EQ(unlock(cache), STATUS_SUCCESS);
    EXPECT_EQ(cache->close(), STATUS_SUCCESS);
}

} // namespace
} // namespace kilnar_test
