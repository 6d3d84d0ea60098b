// A started recorder with an open handle, for the tests of the pool, the job requests and the
// status request. Its volumes D and E hold the sources the tests name, and every read of a
// source waits at a gate: an accepted job stays in process, its read thread holding the
// job's source and client, until the test ends it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver_fixture.h"
#include "job_request_builder.h"
#include "kilnar.h"

namespace kilnar_test {

// Polls until `done` holds; false when it never does within a bound that only a fault reaches.
template <typename Predicate>
[[nodiscard]] bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds source reads until released. A release fails the reads waiting at that moment (a
// read error ends the job on the read side); reads that come later wait for the next release.
// Opened for good, it lets every read through.
class ReadGate {
public:
    NTSTATUS pass() {
        std::unique_lock lock(mutex_);
        if (openForGood_)
            return STATUS_SUCCESS;
        const uint64_t generation = generation_;
        parked_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return openForGood_ || generation_ != generation; });
        parked_--;
        return openForGood_ ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
    }
    size_t parked() {
        std::lock_guard lock(mutex_);
        return parked_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        generation_++;
        changed_.notify_all();
    }
    void openForGood() {
        std::lock_guard lock(mutex_);
        openForGood_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    size_t parked_ = 0;
    bool openForGood_ = false;
};

class RecorderJobFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        makeVolumes();
        sys().setFileReadHook([this](std::string_view, uint64_t, ULONG) { return gate_.pass(); });
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        node_ = plugRecorder();
        fdo_ = fdoOf(node_);
        ASSERT_NE(fdo_, nullptr);
        writer_ = CdRecorderWriterExtension(fdo_);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        gate_.openForGood();
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(volumes_, ignored);
    }

    void makeVolumes() {
        volumes_ = std::filesystem::temp_directory_path() /
                   ("kilnar-job-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(volumes_ / "D");
        std::filesystem::create_directories(volumes_ / "E" / "images");
        for (const char* file :
             {"D/image.bin", "D/second.bin", "D/refused.bin", "D/first.bin", "E/images/disc.bin"})
            std::ofstream(volumes_ / file, std::ios::binary) << std::string(4096, 'k');
        ASSERT_TRUE(sys().setVolume('D', volumes_ / "D"));
        ASSERT_TRUE(sys().setVolume('E', volumes_ / "E"));
    }

    ULONG jobSides() {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const ULONG sides = writer_->jobSides;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        return sides;
    }

    // Waits until the accepted job's reader waits at the gate with the source open.
    void awaitReaderParked() {
        ASSERT_TRUE(WaitUntil([&] { return gate_.parked() > 0; })) << "the reader never read";
    }

    nt::DeviceHandle::Result control(ULONG code, const void* input, ULONG inputLength,
                                     void* output = nullptr, ULONG outputLength = 0) {
        return handle_->control(code, input, inputLength, output, outputLength);
    }

    // The pool size the request left, or the refusal's status.
    nt::DeviceHandle::Result allocate(ULONG count, ULONG* held = nullptr) {
        ULONG buffer = count;
        auto result = control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffer, sizeof(buffer), &buffer,
                              sizeof(buffer));
        if (held != nullptr)
            *held = buffer;
        return result;
    }

    // Sends a job request; `length` cuts its input short.
    NTSTATUS startJob(const JobKind& kind, const JobFields& job = {}, ULONG length = 0) {
        std::vector<uint8_t> bytes = BuildJob(kind, job);
        auto result = control(kind.code, bytes.data(), length != 0 ? length : ULONG(bytes.size()));
        EXPECT_EQ(result.information, 0u);
        return result.status;
    }

    RECORDING_STATUS status(bool abort = false) {
        uint8_t input[8] = {};
        input[4] = abort ? 1 : 0;
        RECORDING_STATUS record;
        std::memset(&record, 0xEE, sizeof(record));
        auto result = control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &record,
                              sizeof(record));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, sizeof(record));
        return record;
    }

    void setRecordingStatus(ULONG value) {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        writer_->statusRecord.recordingStatus = value;
        KfReleaseSpinLock(&writer_->statusLock, irql);
    }

    // Ends an accepted job: its reader's read fails, so the job ends on the read side with its
    // source closed and its client released; then the test gives it `finalStatus`.
    void finishJob(ULONG finalStatus = RECSTAT_COMPLETE) {
        ASSERT_TRUE(WaitUntil([&] { return gate_.parked() > 0 || jobSides() == 0; }));
        if (jobSides() != 0)
            gate_.release();
        ASSERT_TRUE(WaitUntil([&] { return jobSides() == 0; })) << "the job never ended";
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const BOOLEAN readerActive = writer_->statusRecord.bReaderActive;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        EXPECT_EQ(readerActive, FALSE) << "an ended job still shows its reader";
        setRecordingStatus(finalStatus);
    }

    size_t capturedTokens() { return sys().outstandingBlocks(nt::kTokenTag); }

    pnp::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
    ReadGate gate_;
    std::filesystem::path volumes_;
};

} // namespace kilnar_test
