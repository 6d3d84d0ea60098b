// Removal at random moments. The emulated recorder is taken away by surprise (its unit leaves
// the bus, then plug and play sends the surprise removal and the remove) or in order (a
// query, refused while the device is in use, then the remove once its clients are done),
// while it records or while a client's requests of one kind run. The drive then comes back
// with a blank disc and must record exactly. No cycle may leak pool, hang or trip the
// verifier.
//
// A run is seeded. KILNAR_REMOVAL_SOAK_SEED and KILNAR_REMOVAL_SOAK_CYCLES choose one (the long
// mode is 1000 cycles); by default the suite runs a few short runs of fixed seeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "job_request_builder.h"
#include "kilnar.h"
#include "step_watchdog.h"
#include "targets/emulated_recorder.h"

namespace kilnar_test {
namespace {

// What a client does with the recorder when the removal comes.
enum class Activity { Recording, Pool, JobStart, Status, Abort, PassThrough, CacheDriveLock };

constexpr const char* kActivityNames[] = {"recording", "pool",         "job start",       "status",
                                          "abort",     "pass-through", "cache-drive lock"};
constexpr int kActivities = std::size(kActivityNames);

enum class Removal { Surprise, Orderly };

constexpr char kCacheLetter = 'q';
// Blocks of the recording that must be exact after each re-plug: whole ECC blocks.
constexpr uint32_t kExactBlocks = 13 * 16;

constexpr size_t kEccBlockBytes = 16 * 2048;

std::vector<uint8_t> ImageBytes(uint32_t blocks, uint64_t seed) {
    std::vector<uint8_t> bytes(size_t(blocks) * 2048);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t((i / 2048) * 29 + (i % 2048) * 3 + seed * 7);
    return bytes;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 0) : fallback;
}

struct SoakCounts {
    int cycles = 0;
    int surprise = 0;
    int orderly = 0;
    int refusedQueries = 0;
    int jobsExactDespiteRefusal = 0;
    int exactAfterReplug = 0;
};

class RemovalSoakTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("kilnar-soak-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(sys().setVolume('S', dir_));
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        targets::RecorderConfig config;
        config.medium = targets::MediumKind::DvdMinusR;
        // A small drive buffer at 32 MB/s: a job of a few hundred blocks lasts tens of
        // milliseconds, long enough to be caught in the middle.
        config.speedBytesPerSecond = 32'000'000;
        config.bufferBytes = 256 * 1024;
        recorder_ = std::make_shared<targets::EmulatedRecorder>(config);
    }
    void TearDown() override {
        closeHandles();
        DriverFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The drive comes (back) with a blank disc on a fresh bus: started, two handles open.
    void plugBlank() {
        // The last bus goes first, with the units of its removed stacks.
        pnp_.reset();
        bus_.reset();
        bus_ = std::make_unique<scsiport::ScsiBus>(0);
        pnp_ = std::make_unique<pnp::PnpManager>();
        recorder_->blank();
        PDEVICE_OBJECT pdo = bus_->plug(recorder_, scsiport::UnitAddress{});
        ASSERT_NE(pdo, nullptr);
        (void)pnp_->enumerate(*bus_);
        node_ = pnp_->findByPdo(pdo);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(pnp_->addAndStart(*node_, image_->driverObject()), STATUS_SUCCESS);
        fdo_ = fdoOf(node_);
        ASSERT_NE(fdo_, nullptr);
        writer_ = CdRecorderWriterExtension(fdo_);
        name_ = "\\Device\\VeVaveru" + std::to_string(CdRecorderDeviceNumber(fdo_));
        for (auto* handle : {&first_, &second_})
            ASSERT_EQ(nt::DeviceHandle::open(name_, *handle), STATUS_SUCCESS);
    }
    void closeHandles() {
        for (auto* handle : {&first_, &second_}) {
            if (*handle)
                (void)(*handle)->close();
            handle->reset();
        }
    }

    static NTSTATUS allocate(nt::DeviceHandle& handle, ULONG count) {
        ULONG buffer = count;
        return handle
            .control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffer, sizeof(buffer), &buffer,
                     sizeof(buffer))
            .status;
    }
    static NTSTATUS deallocate(nt::DeviceHandle& handle) {
        return handle.control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0, nullptr, 0).status;
    }
    void writeSource(const std::string& file, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir_ / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Starts a one-track job of `blocks` of the source `file` from block 0.
    static NTSTATUS startJob(nt::DeviceHandle& handle, const std::string& file, uint32_t blocks) {
        JobFields job;
        job.fileName = "\\??\\S:\\" + file;
        job.tracks = {TrackRecord{1, 2048, 0, 0, blocks}};
        const std::vector<uint8_t> request = BuildJob(kRecordDiscEx2, job);
        return handle
            .control(kRecordDiscEx2.code, request.data(), ULONG(request.size()), nullptr, 0)
            .status;
    }
    static RECORDING_STATUS status(nt::DeviceHandle& handle, bool abort = false) {
        uint8_t input[8] = {};
        input[4] = abort ? 1 : 0;
        RECORDING_STATUS record{};
        (void)handle.control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &record,
                             sizeof(record));
        return record;
    }
    static NTSTATUS inquiry(nt::DeviceHandle& handle) {
        uint8_t data[36] = {};
        SCSI_OPERATION_REQUEST request{};
        request.cdb[0] = 0x12;
        request.cdb[4] = sizeof(data);
        request.cdbLength = 6;
        request.timeOut = 30;
        request.dataLength = sizeof(data);
        const auto address = reinterpret_cast<uintptr_t>(data);
        request.dataBuffer = uint32_t(address);
        request.dataBufferHigh = uint32_t(uint64_t(address) >> 32);
        request.senseLength = 18;
        return handle
            .control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &request, sizeof(request), &request,
                     sizeof(request))
            .status;
    }
    static NTSTATUS cacheDrive(nt::DeviceHandle& handle, ULONG code, CHAR letter = 0) {
        const CACHE_DRIVE_REQUEST request{0, letter, 0, 0x0102};
        return handle
            .control(code, letter != 0 ? &request : nullptr, letter != 0 ? sizeof(request) : 0,
                     nullptr, 0)
            .status;
    }

    // While the device is present: both threads of its job are done.
    bool jobRunning() {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const bool running = writer_->jobSides != 0;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        return running;
    }
    void awaitJobEnd() {
        while (jobRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    std::vector<uint8_t> disc() {
        const auto iso = dir_ / "disc.iso";
        EXPECT_TRUE(recorder_->exportIso(iso));
        std::ifstream in(iso, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Starts the client threads of `activity` on the open handles; they run until `stop_`.
    // A job the activity started and that must end exact unless removed is left in `job_`.
    void startActivity(Activity activity, std::mt19937_64& random) {
        stop_ = false;
        job_.clear();
        nt::DeviceHandle& first = *first_;
        nt::DeviceHandle& second = *second_;
        const uint32_t blocks = 128 + uint32_t(random() % 768);
        const uint64_t pattern = random();
        switch (activity) {
        case Activity::Recording:
        case Activity::Status:
            ASSERT_EQ(allocate(first, 16), STATUS_SUCCESS);
            job_ = ImageBytes(blocks, pattern);
            writeSource("job.iso", job_);
            ASSERT_EQ(startJob(first, "job.iso", blocks), STATUS_SUCCESS);
            threads_.emplace_back([this, &second, activity] {
                while (!stop_) {
                    (void)status(second);
                    if (activity == Activity::Recording)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            break;
        case Activity::Pool:
            for (nt::DeviceHandle* handle : {&first, &second})
                threads_.emplace_back([this, handle, seed = random()] {
                    std::mt19937 counts{uint32_t(seed)};
                    while (!stop_) {
                        (void)allocate(*handle, 1 + counts() % 24);
                        (void)deallocate(*handle);
                    }
                });
            break;
        case Activity::JobStart:
            ASSERT_EQ(allocate(first, 8), STATUS_SUCCESS);
            writeSource("short.iso", ImageBytes(32, pattern));
            threads_.emplace_back([this, &first] {
                while (!stop_)
                    (void)startJob(first, "short.iso", 32);
            });
            break;
        case Activity::Abort:
            ASSERT_EQ(allocate(first, 16), STATUS_SUCCESS);
            writeSource("aborted.iso", ImageBytes(blocks, pattern));
            threads_.emplace_back([this, &first, &second, blocks] {
                while (!stop_) {
                    (void)startJob(first, "aborted.iso", blocks);
                    (void)status(second, /*abort=*/true);
                }
            });
            break;
        case Activity::PassThrough:
            for (nt::DeviceHandle* handle : {&first, &second})
                threads_.emplace_back([this, handle] {
                    while (!stop_)
                        (void)inquiry(*handle);
                });
            break;
        case Activity::CacheDriveLock:
            ASSERT_EQ(cacheDrive(first, IOCTL_CDRECORDER_INIT_CACHE_LOCK, kCacheLetter),
                      STATUS_SUCCESS);
            // A lock that a removed device held stays held; anyone may let it go.
            (void)cacheDrive(first, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE);
            for (nt::DeviceHandle* handle : {&first, &second})
                threads_.emplace_back([this, handle] {
                    while (!stop_) {
                        if (cacheDrive(*handle, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE) ==
                            STATUS_SUCCESS)
                            (void)cacheDrive(*handle, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE);
                    }
                });
            break;
        }
    }
    void stopActivity() {
        stop_ = true;
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

    // Pool the system holds while no recorder is plugged: the same after every removal.
    void expectNothingLeft(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(sys().findDevice(name_), nullptr);
        EXPECT_EQ(sys().outstandingBlocks(KILNAR_CACHE_TAG), 0u);
        EXPECT_EQ(sys().outstandingBlocks(nt::kTokenTag), 0u);
        const size_t blocks = sys().outstandingBlocks();
        if (!baseline_)
            baseline_ = blocks;
        EXPECT_EQ(blocks, *baseline_) << "pool blocks outstanding with no recorder plugged";
    }

    // The clients are done and close; the query then succeeds and the remove follows.
    void removeInOrder() {
        closeHandles();
        EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_SUCCESS);
        EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::Remove), STATUS_SUCCESS);
    }

    void cycle(int index, uint64_t seed, StepWatchdog& watch, SoakCounts& counts) {
        std::mt19937_64 random(seed);
        const auto activity = Activity(index % kActivities);
        // Every run of kActivities cycles meets each activity once and both removals; two runs
        // meet each activity with each removal.
        const auto removal = (index % kActivities + index / kActivities) % 2 == 0
                                 ? Removal::Surprise
                                 : Removal::Orderly;
        const auto delay = std::chrono::microseconds(random() % 40'000);
        const std::string what =
            std::string(removal == Removal::Surprise ? "surprise" : "orderly") +
            " removal during " + kActivityNames[int(activity)] + " after " +
            std::to_string(delay.count()) + " us";
        SCOPED_TRACE("cycle " + std::to_string(index) + " (seed " + std::to_string(seed) +
                     "): " + what);

        watch.step("plug before " + what);
        ASSERT_NO_FATAL_FAILURE(plugBlank());
        watch.step("start of " + what);
        startActivity(activity, random);
        if (HasFatalFailure()) {
            stopActivity();
            return;
        }
        std::this_thread::sleep_for(delay);

        watch.step(what);
        if (removal == Removal::Surprise) {
            bus_->unplug(node_->pdo);
            EXPECT_EQ(pnp_->unplug(*node_), STATUS_SUCCESS);
            watch.step("client requests ending after " + what);
            stopActivity();
            closeHandles();
            counts.surprise++;
        } else {
            // The query is refused while handles are open, and the refusal changes nothing: a
            // job in progress goes on to an exact disc.
            EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
            EXPECT_EQ(sys().findDevice(name_), fdo_);
            counts.refusedQueries++;
            watch.step("client requests ending after " + what);
            stopActivity();
            watch.step("job ending after " + what);
            awaitJobEnd();
            if (!job_.empty()) {
                EXPECT_EQ(status(*first_).recordingStatus, ULONG(RECSTAT_COMPLETE));
                // The job's flush fills the DVD's last 16-block ECC block with zero blocks.
                std::vector<uint8_t> padded = job_;
                padded.resize(
                    (padded.size() + kEccBlockBytes - 1) / kEccBlockBytes * kEccBlockBytes, 0);
                const bool exact = disc() == padded;
                EXPECT_TRUE(exact) << "the refused query spoilt the recording";
                counts.jobsExactDespiteRefusal += exact ? 1 : 0;
            }
            watch.step("orderly remove after " + what);
            removeInOrder();
            counts.orderly++;
        }
        expectNothingLeft("after the removal");

        watch.step("re-plug after " + what);
        ASSERT_NO_FATAL_FAILURE(plugBlank());
        const std::vector<uint8_t> bytes = ImageBytes(kExactBlocks, seed);
        EXPECT_EQ(allocate(*first_, 16), STATUS_SUCCESS);
        writeSource("exact.iso", bytes);
        EXPECT_EQ(startJob(*first_, "exact.iso", kExactBlocks), STATUS_SUCCESS);
        watch.step("recording after the re-plug that followed " + what);
        awaitJobEnd();
        EXPECT_EQ(status(*first_).recordingStatus, ULONG(RECSTAT_COMPLETE));
        const bool exact = disc() == bytes;
        EXPECT_TRUE(exact) << "the disc after the re-plug differs from its source";
        counts.exactAfterReplug += exact ? 1 : 0;
        watch.step("orderly remove of the re-plugged recorder after " + what);
        removeInOrder();
        expectNothingLeft("after the re-plugged recorder's removal");
        counts.cycles++;
    }

    // Runs `cycles` cycles from `seed`; each cycle's own seed comes from the run's.
    void soak(uint64_t seed, int cycles) {
        std::printf("removal soak: seed %llu, %d cycles\n", static_cast<unsigned long long>(seed),
                    cycles);
        StepWatchdog watch("removal soak seed " + std::to_string(seed), std::chrono::seconds(120));
        // The cache drive record lives until the driver unloads: made once, bound by each device.
        ASSERT_NO_FATAL_FAILURE(plugBlank());
        ASSERT_EQ(cacheDrive(*first_, IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, kCacheLetter),
                  STATUS_SUCCESS);
        removeInOrder();
        expectNothingLeft("after the first recorder's removal");

        std::mt19937_64 seeds(seed);
        SoakCounts counts;
        for (int i = 0; i < cycles && !HasFailure(); i++)
            cycle(i, seeds(), watch, counts);
        watch.step("the run's end");
        std::printf("removal soak: seed %llu: %d cycles (%d surprise, %d orderly), %d queries "
                    "refused in use, %d jobs exact despite the refusal, %d exact recordings after "
                    "a re-plug, %zu pool blocks held with no recorder plugged\n",
                    static_cast<unsigned long long>(seed), counts.cycles, counts.surprise,
                    counts.orderly, counts.refusedQueries, counts.jobsExactDespiteRefusal,
                    counts.exactAfterReplug, baseline_.value_or(0));
        EXPECT_EQ(counts.cycles, cycles);
    }

    std::filesystem::path dir_;
    std::shared_ptr<targets::EmulatedRecorder> recorder_;
    pnp::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    std::string name_;
    std::unique_ptr<nt::DeviceHandle> first_, second_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::vector<uint8_t> job_;
    std::optional<size_t> baseline_;
};

// Every activity under both kinds of removal, with each run's own random moments.
TEST_F(RemovalSoakTest, EveryRemovalLeavesNothingAndTheNextRecordingIsExact) {
    const uint64_t seed = EnvNumber("KILNAR_REMOVAL_SOAK_SEED", 20261216);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The instrumented builds run each activity once: their cycles take many times as long.
    const int shortRun = kActivities;
#else
    const int shortRun = 2 * kActivities;
#endif
    const int cycles = int(EnvNumber("KILNAR_REMOVAL_SOAK_CYCLES", shortRun));
    soak(seed, cycles);
}

} // namespace
} // namespace kilnar_test
