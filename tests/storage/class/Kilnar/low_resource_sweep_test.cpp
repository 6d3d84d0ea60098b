// The low-resource sweep: a whole scenario (boot, start a recorder, a cache drive and a pool, a
// multi-track job with a pre-gap from that cache drive, status, an aborted job, removal,
// unload) run once for every failable call a module makes, that call failing, until a run
// meets no failure. Each run must end cleanly: no verifier report, nothing left at unload, no
// hang, and a job either exact on the disc or ended with a failure status.
//
// KILNAR_SWEEP_LONG=1 sweeps the class library and the port too, with a longer job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "build_locations.h"
#include "driver_fixture.h"
#include "job_request_builder.h"
#include "kilnar.h"

namespace kilnar_test {
namespace {

constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSyncCache = 0x35;
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kPregapBlocks = 150;

// How big the scenario's first job is.
struct ScenarioSize {
    uint32_t tracks;
    uint32_t blocksPerTrack;
};

struct RunResult {
    bool metFailure = false;
    uint64_t counted = 0;
    std::string jobEnd; // how the first job ended
    std::vector<std::string> problems;
};

std::vector<uint8_t> TrackBytes(uint32_t tracks, uint32_t blocksPerTrack) {
    std::vector<uint8_t> bytes(size_t(tracks) * blocksPerTrack * kBlock);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = uint8_t((i / kBlock) * 29 + i * 3 + 1);
    return bytes;
}

std::string DriverImagePath() {
    if (const char* path = std::getenv("KILNAR_DRIVER_IMAGE"))
        return path;
    return kilnar_build::kDriverImage;
}

// A span of the platform's time as the runs' systems make it pass (kTestTimeScale).
std::chrono::nanoseconds RealTimeOf(std::chrono::duration<double> platformTime) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platformTime * kTestTimeScale);
}

// The most platform time a run may take: well past the longest wait the driver and the class
// library may do in one (a removal reports a held remove lock after 30 minutes).
constexpr auto kRunBound = std::chrono::hours(48);
// The most a job may take to end: past the driver's longest retry of a busy recorder.
constexpr auto kJobEndBound = std::chrono::hours(8);

// Aborts the process, naming the failure point, when a run outlives its bound (in the
// platform's time): a run that hangs is a finding, not a test that never ends.
class Watchdog {
public:
    Watchdog(std::chrono::hours bound, std::string what)
        : thread_([this, bound, what = std::move(what)] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, RealTimeOf(bound), [this] { return finished_; })) {
                  std::fprintf(stderr,
                               "low-resource sweep: %s hung for %lld hours of the platform's "
                               "time\n",
                               what.c_str(), static_cast<long long>(bound.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_; // last: it starts once the rest exists
};

// One run of the scenario on a system of its own.
class SweepRun {
public:
    SweepRun(std::filesystem::path volume, ScenarioSize size)
        : volume_(std::move(volume)), size_(size) {}

    RunResult run(const std::string& module, uint64_t failAt) {
        nt::SystemOptions options;
        options.timeScale = kTestTimeScale;
        options.lowResourcesFromEnvironment = false;
        options.onViolation = [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            result_.problems.push_back("verifier: " + message);
        };
        auto system = std::make_unique<nt::System>(options);
        if (failAt != 0)
            system->setLowResourcePlans({{module, nt::FailableCall::Any, failAt, false}});
        if (!system->setVolume('S', volume_))
            problem("the volume cannot be set");
        scenario();
        if (!system->joinSystemThreads(std::chrono::seconds(10)))
            problem("system threads still run after the unload");
        for (const auto& left : system->checkClean())
            problem("left at the end: " + left);
        if (failAt != 0) {
            const nt::LowResourceCount count = system->lowResourceCounts().at(0);
            result_.metFailure = count.failed > 0;
            result_.counted = count.counted;
        }
        if (!result_.problems.empty() || std::getenv("KILNAR_SWEEP_POINT") != nullptr)
            for (const auto& line : system->trace().read(0))
                trace_ += line.text;
        system.reset();
        return result_;
    }
    const std::string& trace() const { return trace_; }

private:
    void problem(const std::string& text) {
        std::lock_guard lock(mutex_);
        result_.problems.push_back(text);
    }

    void scenario() {
        auto bus = std::make_unique<scsiport::ScsiBus>(0);
        auto pnp = std::make_unique<pnp::PnpManager>();
        std::unique_ptr<nt::DriverImage> image;
        const NTSTATUS loaded = nt::DriverImage::load(DriverImagePath(), "Kilnar", image);
        if (NT_SUCCESS(loaded)) {
            target_ = MakeTarget("KILNAR", "TEST RECORDER");
            target_->setHandler(
                [](const scsiport::ScsiCommand& command) -> std::optional<scsiport::ScsiOutcome> {
                    if (command.cdb.empty() ||
                        (command.cdb[0] != kWrite10 && command.cdb[0] != kSyncCache))
                        return std::nullopt;
                    scsiport::ScsiOutcome outcome;
                    outcome.bytesMoved = uint32_t(command.data.size());
                    return outcome;
                });
            PDEVICE_OBJECT pdo = bus->plug(target_, scsiport::UnitAddress{});
            (void)pnp->enumerate(*bus);
            pnp::DeviceNode* node = pdo != nullptr ? pnp->findByPdo(pdo) : nullptr;
            if (node != nullptr && NT_SUCCESS(pnp->addAndStart(*node, image->driverObject())) &&
                pnp::PnpManager::topOf(*node) != nullptr) {
                writer_ = CdRecorderWriterExtension(pnp::PnpManager::topOf(*node));
                clientRequests();
                writer_ = nullptr;
                // The unit goes while nothing is open: surprise removal, then the remove.
                (void)pnp->unplug(*node);
            }
            pnp->removeAll();
            image->unload();
        }
        image.reset();
        pnp.reset();
        bus.reset();
    }

    void clientRequests() {
        std::unique_ptr<nt::DeviceHandle> handle;
        if (!NT_SUCCESS(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle)))
            return;
        handle_ = handle.get();
        uint8_t cacheDrive[sizeof(CACHE_DRIVE_REQUEST)] = {};
        const CACHE_DRIVE_REQUEST request{0, 'S', 0, 0x0102};
        std::memcpy(cacheDrive, &request, sizeof(request));
        (void)control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, cacheDrive, sizeof(cacheDrive));
        (void)control(IOCTL_CDRECORDER_INIT_CACHE_LOCK, cacheDrive, sizeof(cacheDrive));
        ULONG buffers = 16;
        (void)handle->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffers, sizeof(buffers), &buffers,
                              sizeof(buffers));

        recordFirstJob();
        abortSecondJob();

        // The client's own use of the cache-drive lock, with no job reading.
        if (NT_SUCCESS(control(IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, nullptr, 0)))
            (void)control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, nullptr, 0);
        (void)handle->close();
        handle_ = nullptr;
    }

    NTSTATUS control(ULONG code, const void* input, ULONG length) {
        return handle_->control(code, input, length, nullptr, 0).status;
    }

    JobFields job(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(volume_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        JobFields fields;
        fields.fileName = "\\??\\S:\\" + name;
        fields.pregapStartBlock = uint32_t(-int32_t(kPregapBlocks));
        fields.pregapBlocks = kPregapBlocks;
        fields.pregapBlockSize = kBlock;
        fields.numTracks = size_.tracks;
        fields.tracks.clear();
        for (uint32_t t = 0; t < size_.tracks; t++)
            fields.tracks.push_back(TrackRecord{1, kBlock, t * size_.blocksPerTrack,
                                                t * size_.blocksPerTrack * (kBlock / 512),
                                                size_.blocksPerTrack});
        return fields;
    }

    NTSTATUS startJob(const JobFields& fields) {
        std::vector<uint8_t> bytes = BuildJob(kRecordDisc, fields);
        return control(kRecordDisc.code, bytes.data(), ULONG(bytes.size()));
    }

    std::optional<RECORDING_STATUS> status(bool abort) {
        uint8_t input[8] = {};
        input[4] = abort ? 1 : 0;
        RECORDING_STATUS record;
        std::memset(&record, 0, sizeof(record));
        const auto result = handle_->control(IOCTL_CDRECORDER_RECORDING_STATUS, input,
                                             sizeof(input), &record, sizeof(record));
        if (!NT_SUCCESS(result.status))
            return std::nullopt;
        return record;
    }

    ULONG jobSides() {
        KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
        const ULONG sides = writer_->jobSides;
        KfReleaseSpinLock(&writer_->statusLock, irql);
        return sides;
    }

    // Waits for the job's threads to be done with it; bounded so that a stall is a finding.
    bool awaitJobEnd() {
        const auto deadline = std::chrono::steady_clock::now() + RealTimeOf(kJobEndBound);
        while (jobSides() != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::vector<uint8_t> written(size_t fromCommand) const {
        std::vector<uint8_t> all;
        const auto commands = target_->commands();
        for (size_t i = fromCommand; i < commands.size(); i++)
            if (commands[i].opcode() == kWrite10)
                all.insert(all.end(), commands[i].dataOut.begin(), commands[i].dataOut.end());
        return all;
    }

    void recordFirstJob() {
        const std::vector<uint8_t> tracks = TrackBytes(size_.tracks, size_.blocksPerTrack);
        const size_t firstCommand = target_->commands().size();
        const NTSTATUS started = startJob(job("image.bin", tracks));
        if (!NT_SUCCESS(started)) {
            result_.jobEnd = "refused";
            return;
        }
        if (!awaitJobEnd()) {
            problem("the job never ended");
            return;
        }
        const auto record = status(false);
        if (!record) {
            result_.jobEnd = "status refused";
            return;
        }
        if (record->recordingStatus == RECSTAT_COMPLETE) {
            std::vector<uint8_t> expected(size_t(kPregapBlocks) * kBlock, 0);
            expected.insert(expected.end(), tracks.begin(), tracks.end());
            if (written(firstCommand) != expected)
                problem("the job reported complete but the disc differs from its image");
            result_.jobEnd = "complete";
        } else if (record->recordingStatus == RECSTAT_IDLE ||
                   record->recordingStatus == RECSTAT_IN_PROCESS) {
            problem("the job ended with status " + std::to_string(record->recordingStatus));
        } else {
            result_.jobEnd = "failed " + std::to_string(record->recordingStatus);
        }
    }

    void abortSecondJob() {
        const NTSTATUS started =
            startJob(job("second.bin", TrackBytes(size_.tracks, size_.blocksPerTrack)));
        if (!NT_SUCCESS(started))
            return;
        (void)status(true);
        if (!awaitJobEnd()) {
            problem("the aborted job never ended");
            return;
        }
        const auto record = status(false);
        if (record && (record->recordingStatus == RECSTAT_IDLE ||
                       record->recordingStatus == RECSTAT_IN_PROCESS))
            problem("the aborted job ended with status " + std::to_string(record->recordingStatus));
    }

    std::filesystem::path volume_;
    ScenarioSize size_;
    std::mutex mutex_; // guards result_.problems: violations come from any thread
    RunResult result_;
    std::string trace_;
    std::shared_ptr<ScriptedTarget> target_;
    PWRITER_EXTENSION writer_ = nullptr;
    nt::DeviceHandle* handle_ = nullptr;
};

bool LongMode() {
    const char* value = std::getenv("KILNAR_SWEEP_LONG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

struct SweepSummary {
    uint64_t points = 0;    // failure points swept (runs that met their failure)
    uint64_t completed = 0; // of them, runs whose first job still completed exact
    std::vector<std::string> failures;
};

// Sweeps one module's failable calls: N = 1, 2, ... until a run meets no failure.
SweepSummary Sweep(const std::string& module, ScenarioSize size, bool progress) {
    const std::filesystem::path volume =
        std::filesystem::temp_directory_path() /
        ("kilnar-sweep-" + std::to_string(::getpid()) + "-" + module);
    std::filesystem::create_directories(volume);
    SweepSummary summary;
    constexpr uint64_t kMostPoints = 5000; // far beyond any scenario here: a runaway count
    for (uint64_t n = 1; n <= kMostPoints; n++) {
        if (progress) {
            // The long mode names each point before it runs: a crash then says where.
            std::printf("low-resource sweep: %s failure point %llu\n", module.c_str(),
                        static_cast<unsigned long long>(n));
            std::fflush(stdout);
        }
        SweepRun run(volume, size);
        RunResult result;
        {
            Watchdog watchdog(kRunBound, module + " failure point " + std::to_string(n));
            result = run.run(module, n);
        }
        for (const auto& problem : result.problems)
            summary.failures.push_back(module + " failure point " + std::to_string(n) + ": " +
                                       problem);
        if (!result.problems.empty()) {
            // A run that went wrong may leave threads running on what it freed: the sweep of
            // this module stops at its first finding.
            summary.failures.push_back("trace of that run:\n" + run.trace());
            break;
        }
        if (!result.metFailure)
            break;
        summary.points++;
        summary.completed += result.jobEnd == "complete" ? 1 : 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(volume, ignored);
    return summary;
}

// The scenario itself, with nothing failing, is clean and records the exact disc: the sweep's
// runs are measured against it.
TEST(LowResourceSweepTest, TheScenarioRunsCleanWithoutFailures) {
    const std::filesystem::path volume =
        std::filesystem::temp_directory_path() / ("kilnar-sweep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(volume);
    SweepRun run(volume, ScenarioSize{2, 40});
    const RunResult result = run.run("Kilnar", 0);
    for (const auto& problem : result.problems)
        ADD_FAILURE() << problem;
    EXPECT_EQ(result.jobEnd, "complete") << run.trace();
    std::error_code ignored;
    std::filesystem::remove_all(volume, ignored);
}

// KILNAR_SWEEP_POINT=<module>:<N> replays one failure point of the sweep and prints its trace.
TEST(LowResourceSweepTest, ReplayOfOnePoint) {
    const char* point = std::getenv("KILNAR_SWEEP_POINT");
    if (point == nullptr)
        GTEST_SKIP() << "KILNAR_SWEEP_POINT is not set";
    const std::string text = point;
    const size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << "KILNAR_SWEEP_POINT is <module>:<N>";
    const std::filesystem::path volume =
        std::filesystem::temp_directory_path() / ("kilnar-sweep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(volume);
    SweepRun run(volume, LongMode() ? ScenarioSize{3, 200} : ScenarioSize{2, 40});
    const RunResult result =
        run.run(text.substr(0, colon), std::strtoull(text.c_str() + colon + 1, nullptr, 10));
    std::printf("met the failure: %d, job: %s\n%s", int(result.metFailure), result.jobEnd.c_str(),
                run.trace().c_str());
    for (const auto& problem : result.problems)
        ADD_FAILURE() << problem;
    std::error_code ignored;
    std::filesystem::remove_all(volume, ignored);
}

TEST(LowResourceSweepTest, EveryFailableCallOfTheDriverFailsOnceAndEachRunEndsCleanly) {
    std::vector<std::string> modules = {"Kilnar"};
    ScenarioSize size{2, 40};
    if (LongMode()) {
        modules = {"Kilnar", "classpnp", "scsiport"};
        size = ScenarioSize{3, 200};
    }
    for (const std::string& module : modules) {
        const SweepSummary summary = Sweep(module, size, LongMode());
        std::printf("low-resource sweep: %s: %llu failure points swept, %llu with the job "
                    "still complete\n",
                    module.c_str(), static_cast<unsigned long long>(summary.points),
                    static_cast<unsigned long long>(summary.completed));
        ::testing::Test::RecordProperty(module + "_failure_points", int(summary.points));
        EXPECT_GT(summary.points, 0u) << module << " made no failable call";
        for (const auto& failure : summary.failures)
            ADD_FAILURE() << failure;
    }
}

} // namespace
} // namespace kilnar_test
