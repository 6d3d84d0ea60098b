// Whole recordings through both threads onto the emulated recorder: the disc compared byte for
// byte with the source, the recorder's fault script deciding how a job ends, and a DVD written
// at 16x without underrun protection from a source that stalls now and then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "driver_fixture.h"
#include "job_request_builder.h"
#include "kilnar.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {
namespace {

using targets::EmulatedRecorder;
using targets::FaultRule;
using targets::MediumKind;

constexpr uint8_t kWrite10 = 0x2A;

std::vector<uint8_t> ImageBytes(size_t blocks) {
    std::vector<uint8_t> bytes(blocks * 2048);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t((i / 2048) * 29 + (i % 2048) * 3 + 5);
    return bytes;
}

class EmulatedRecordingTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("kilnar-emu-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(sys().setVolume('S', dir_));
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (handle_)
            (void)handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void start(targets::RecorderConfig config) {
        recorder_ = std::make_shared<EmulatedRecorder>(std::move(config));
        PDEVICE_OBJECT pdo = bus_->plug(recorder_, nextAddress());
        ASSERT_NE(pdo, nullptr);
        (void)pnp_->enumerate(*bus_);
        pnp::DeviceNode* node = pnp_->findByPdo(pdo);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp_->addAndStart(*node, image_->driverObject()), STATUS_SUCCESS);
        ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS);
    }

    // Records `bytes` as one data track from block 0 and returns the final status record.
    RECORDING_STATUS record(const std::vector<uint8_t>& bytes, ULONG buffers,
                            uint32_t refillPercent = 0) {
        std::ofstream(dir_ / "image.iso", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ULONG count = buffers;
        EXPECT_EQ(handle_
                      ->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &count, sizeof(count), &count,
                                sizeof(count))
                      .status,
                  STATUS_SUCCESS);
        JobFields job;
        job.fileName = "\\??\\S:\\image.iso";
        job.tracks = {TrackRecord{1, 2048, 0, 0, uint32_t(bytes.size() / 2048)}};
        job.refillPercent = refillPercent;
        std::vector<uint8_t> request = BuildJob(kRecordDiscEx2, job);
        EXPECT_EQ(
            handle_->control(kRecordDiscEx2.code, request.data(), ULONG(request.size()), nullptr, 0)
                .status,
            STATUS_SUCCESS);
        RECORDING_STATUS status{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            uint8_t input[8] = {};
            EXPECT_EQ(handle_
                          ->control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input),
                                    &status, sizeof(status))
                          .status,
                      STATUS_SUCCESS);
        } while ((status.recordingStatus == RECSTAT_IN_PROCESS || jobRunning()) &&
                 std::chrono::steady_clock::now() < deadline);
        return status;
    }
    bool jobRunning() {
        PWRITER_EXTENSION writer = CdRecorderWriterExtension(handle_->device());
        KIRQL irql = KfAcquireSpinLock(&writer->statusLock);
        const bool running = writer->jobSides != 0;
        KfReleaseSpinLock(&writer->statusLock, irql);
        return running;
    }
    std::vector<uint8_t> disc() {
        const auto iso = dir_ / "disc.iso";
        EXPECT_TRUE(recorder_->exportIso(iso));
        std::ifstream in(iso, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;
    std::shared_ptr<EmulatedRecorder> recorder_;
    std::unique_ptr<nt::DeviceHandle> handle_;
};

struct FaultCase {
    const char* name;
    std::vector<FaultRule> faults;
    ULONG recordingStatus;
    uint8_t asc; // of the failure, when the job fails
};

const FaultCase kFaults[] = {
    {"NoFault", {}, RECSTAT_COMPLETE, 0},
    {"LongWriteInProgressIsWaitedOut",
     {FaultRule::checkCondition(kWrite10, targets::sense::kLongWriteInProgress).from(5),
      FaultRule::longWriteInProgress(3)},
     RECSTAT_COMPLETE,
     0},
    {"BusResetIsRecovered",
     {FaultRule::transport(kWrite10, scsiport::TransportFailure::BusReset).from(7)},
     RECSTAT_COMPLETE,
     0},
    {"LossOfStreamingFailsTheJob",
     {FaultRule::checkCondition(kWrite10, targets::sense::kLossOfStreaming).from(9)},
     RECSTAT_WRITE_ERROR,
     0x0C},
};

class FaultScriptTest : public EmulatedRecordingTest,
                        public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultScriptTest, TheDiscHoldsTheSourceUnlessTheJobFailed) {
    const FaultCase& c = GetParam();
    targets::RecorderConfig config;
    config.medium = MediumKind::DvdMinusR;
    config.faults = c.faults;
    start(config);
    // 15 full packets and one of 40 blocks.
    const std::vector<uint8_t> bytes = ImageBytes(15 * 64 + 40);
    const RECORDING_STATUS end = record(bytes, 16);
    EXPECT_EQ(end.recordingStatus, c.recordingStatus);
    if (c.recordingStatus == RECSTAT_COMPLETE) {
        // The flush that ends the job pads the last ECC block of the DVD with zeros.
        std::vector<uint8_t> padded = bytes;
        padded.resize((bytes.size() + 16 * 2048 - 1) / (16 * 2048) * (16 * 2048), 0);
        EXPECT_NE(padded.size(), bytes.size());
        EXPECT_TRUE(disc() == padded) << "the disc differs from its source";
    } else {
        EXPECT_EQ(end.senseData[12], c.asc);
        EXPECT_EQ(end.failedCdb[0], kWrite10);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultScriptTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A WRITE that the drive cannot take within the writer's time-out (a drive configured to burn
// 10 bytes a second, its buffer full: hours of its time) ends there, and the job with it, as a
// write that failed: the status record names the WRITE and SRB_STATUS_TIMEOUT.
TEST_F(EmulatedRecordingTest, AWritePastTheWritersTimeOutFailsTheJob) {
    targets::RecorderConfig config;
    config.medium = MediumKind::DvdPlusR;
    config.speedBytesPerSecond = 10;
    config.bufferBytes = 256 * 1024;
    config.clock = std::make_shared<targets::SteadyRecorderClock>(kTestTimeScale);
    start(config);
    const nt::TraceCapture trace;
    const auto started = std::chrono::steady_clock::now();
    const RECORDING_STATUS end = record(ImageBytes(4 * 64), 8);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(end.recordingStatus, RECSTAT_WRITE_ERROR);
    EXPECT_EQ(end.srbStatus, SRB_STATUS_TIMEOUT);
    EXPECT_EQ(end.failedCdb[0], kWrite10);
    EXPECT_TRUE(trace.contains("command 2A timed out after 300 s: aborted, unit reset"))
        << trace.text();
}

// Runs in real time: the recorder burns at 16x DVD speed and its buffer must never run dry,
// while the source now and then takes 200 ms for a read.
TEST_F(EmulatedRecordingTest, Dvd16xWithoutUnderrunProtectionNeverUnderruns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The instrumented build moves data several times slower than the drive burns it: what
    // would fail is the instrumentation's speed, not the driver's. The default build runs it.
    GTEST_SKIP() << "real-time throughput is not measured in sanitizer builds";
#endif
    // The recorder's device time runs six times slower than the wall clock, and the source's
    // stalls are stretched alike: the race between drive and source is the one of a 16x burn,
    // while a machine busy with other work still keeps up with the copying itself.
    constexpr int kSlowdown = 6;
    targets::RecorderConfig config;
    config.medium = MediumKind::DvdMinusR;
    config.speedBytesPerSecond = 22'160'000;
    config.underrunProtection = false;
    config.clock = std::make_shared<targets::SteadyRecorderClock>(double(kSlowdown));
    start(config);
    sys().setTimeScale(1.0);
    // Every 32nd read (4 MiB) stalls, for 50 to 200 ms of device time.
    std::atomic<uint32_t> reads{0};
    std::atomic<uint32_t> stalls{0};
    sys().setFileReadHook([&](std::string_view, uint64_t, ULONG) {
        if (++reads % 32 == 0) {
            const uint32_t n = stalls++;
            std::this_thread::sleep_for(std::chrono::milliseconds(kSlowdown * (50 + 50 * (n % 4))));
        }
        return STATUS_SUCCESS;
    });
    const std::vector<uint8_t> bytes =
        ImageBytes(160 * 64); // 21 MB: about 0.95 s of device time at 16x
    // The reader refills once the queue is below 90 %: a stall then meets 54 packets (7 MB).
    const RECORDING_STATUS end = record(bytes, 60, 90);
    EXPECT_EQ(end.recordingStatus, RECSTAT_COMPLETE)
        << "sense " << std::hex << int(end.senseData[12]) << "/" << int(end.senseData[13]);
    EXPECT_GE(stalls.load(), 4u);
    EXPECT_EQ(recorder_->state().underruns, 0u);
    EXPECT_TRUE(disc() == bytes);
    sys().setFileReadHook(nullptr); // it refers to this test's counters
}

} // namespace
} // namespace kilnar_test
