// A started recorder with an open handle, for the tests of the pool, the job requests and the
// status request. Until the read and write threads exist, a test plays their part in ending a
// job: it sets the final status, releases the client context and ends the job's sides, as the
// threads will.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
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

class RecorderJobFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        node_ = plugRecorder();
        fdo_ = fdoOf(node_);
        ASSERT_NE(fdo_, nullptr);
        writer_ = CdRecorderWriterExtension(fdo_);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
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

    // Ends an accepted job as its threads will: the final status, the reader's release of the
    // client context, then the end of the reader's side (and the writer's, when it ran).
    void finishJob(ULONG finalStatus = RECSTAT_COMPLETE, bool writerRan = false) {
        setRecordingStatus(finalStatus);
        SeDeleteClientSecurity(&writer_->ReadParams.clientContext);
        auto sideEnded = symbol<void(PWRITER_EXTENSION)>("JobSideEnded");
        sideEnded(writer_);
        if (writerRan)
            sideEnded(writer_);
    }

    size_t capturedTokens() { return sys().outstandingBlocks(nt::kTokenTag); }

    pnp::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
};

} // namespace kilnar_test
