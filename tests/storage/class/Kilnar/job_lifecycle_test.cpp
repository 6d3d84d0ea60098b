// When a job may start and what it holds: requests before the device's first start, the cache
// drive a job takes (only its own source's), and a source position past 2 TiB.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "recording_fixture.h"

namespace kilnar_test {
namespace {

// Pool and job requests that reach a recorder between its creation and its first start are
// refused at once; the status request answers; once started, the pool works and nothing
// allocated before leaks.
class BeforeStartTest : public DriverFixture {
protected:
    void TearDown() override {
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown(); // the verifier: nothing allocated before the start leaks
    }
    NTSTATUS allocate(ULONG& count) {
        return handle_
            ->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &count, sizeof(count), &count, sizeof(count))
            .status;
    }
    std::unique_ptr<nt::DeviceHandle> handle_;
};

TEST_F(BeforeStartTest, RequestsBeforeTheFirstStartGetAClearStatusAtOnce) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = bus_->plug(MakeTarget("KILNAR", "TEST RECORDER"), nextAddress());
    ASSERT_NE(pdo, nullptr);
    (void)pnp_->enumerate(*bus_);
    pnp::DeviceNode* node = pnp_->findByPdo(pdo);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(pnp_->add(*node, image_->driverObject()), STATUS_SUCCESS);
    ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);

    nt::TraceCapture trace;
    ULONG count = 16;
    EXPECT_EQ(allocate(count), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(handle_->control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0, nullptr, 0).status,
              STATUS_DEVICE_NOT_READY);
    const std::vector<uint8_t> job = BuildJob(kRecordDiscEx2, JobFields{});
    EXPECT_EQ(
        handle_->control(kRecordDiscEx2.code, job.data(), ULONG(job.size()), nullptr, 0).status,
        STATUS_DEVICE_NOT_READY);
    uint8_t input[8] = {};
    RECORDING_STATUS status{};
    EXPECT_EQ(handle_
                  ->control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &status,
                            sizeof(status))
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(status.recordingStatus, RECSTAT_IDLE);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderAllocateCache - device not started\n"))
        << trace.text();
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRecordDiscEx2 - device not started\n"));

    ASSERT_EQ(pnp_->start(*node), STATUS_SUCCESS);
    count = 16;
    EXPECT_EQ(allocate(count), STATUS_SUCCESS);
    EXPECT_EQ(count, 16u);
}

class JobSourceTest : public RecordingFixture {
protected:
    NTSTATUS cacheDrive(ULONG code, CHAR letter) {
        const CACHE_DRIVE_REQUEST request{0, letter, 0, 0x0102};
        return control(code, &request, sizeof(request)).status;
    }
};

// A job of the request that reads through a cache drive leaves that drive's record behind;
// a later job of another request, whose source is elsewhere, must not wait for its lock.
TEST_F(JobSourceTest, AJobTakesOnlyTheLockOfItsOwnSourcesCacheDrive) {
    const auto other = volume_ / "T";
    std::filesystem::create_directories(other);
    ASSERT_TRUE(sys().setVolume('T', other));
    ASSERT_EQ(cacheDrive(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'S'), STATUS_SUCCESS);

    JobFields throughCacheDrive;
    throughCacheDrive.fileName = source("a.bin", SourceBytes(64 * 2048));
    throughCacheDrive.tracks = {TrackRecord{1, 2048, 0, 0, 64}};
    ASSERT_EQ(allocate(16), STATUS_SUCCESS);
    ASSERT_EQ(startJob(throughCacheDrive, kRecordDisc), STATUS_SUCCESS);
    ASSERT_EQ(awaitEnd().recordingStatus, RECSTAT_COMPLETE);

    // Someone holds drive S now.
    ASSERT_EQ(cacheDrive(IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'S'), STATUS_SUCCESS);
    ASSERT_EQ(control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0).status, STATUS_SUCCESS);

    const std::vector<uint8_t> bytes = SourceBytes(100 * 2048, 9);
    std::ofstream(other / "b.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    JobFields elsewhere;
    elsewhere.fileName = "\\??\\T:\\b.bin";
    elsewhere.tracks = {TrackRecord{1, 2048, 0, 0, 100}};
    EXPECT_EQ(record(elsewhere).recordingStatus, RECSTAT_COMPLETE);

    EXPECT_EQ(control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, nullptr, 0).status, STATUS_SUCCESS);
}

// A track that begins just before 2 TiB into its source and runs past it: the source position
// keeps counting instead of wrapping to the start of the file.
TEST_F(JobSourceTest, ATrackPastTwoTebibytesIntoItsSourceReadsOnFromThere) {
    constexpr uint32_t kFirstSector = 0xFFFFFFF0;
    constexpr uint32_t kBlocks = 128;
    const uint64_t offset = uint64_t(kFirstSector) * 512;
    const std::vector<uint8_t> bytes = SourceBytes(size_t(kBlocks) * 2048, 11);
    const auto path = volume_ / "huge.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(std::streamoff(offset));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good()) << "the file system cannot hold a sparse file of 2 TiB";
    }
    JobFields job;
    job.fileName = "\\??\\S:\\huge.bin";
    job.tracks = {TrackRecord{1, 2048, 0, kFirstSector, kBlocks}};
    EXPECT_EQ(record(job).recordingStatus, RECSTAT_COMPLETE);
    EXPECT_TRUE(written() == bytes) << "the disc did not receive the bytes past 2 TiB";
}

} // namespace
} // namespace kilnar_test
