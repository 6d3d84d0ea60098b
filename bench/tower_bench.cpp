// A full tower: N emulated DVD+R recorders at 16x behind one SCSI bus, driven by one loaded
// Kilnar.sys, all recording the same image from one volume at once, while a child process
// keeps one core busy. Two variants: RECORD_DISC_EX2 straight from the volume, and
// RECORD_DISC through the volume's cache drive, whose lock the readers take turns on.
//
// For every recorder it prints the job's end, its underruns, the lowest drive-buffer fill a
// WRITE found on arrival, the lowest cache-queue fill the status polls saw while the reader
// was still reading, and the host's turnaround between WRITEs; then the total of underruns
// in one line per variant and for the run, as the drives count them: without underrun
// protection (the default) an underrun ends the job with 03/0C/09, with it the drive goes on.
//
//   tower_bench [--recorders N] [--image-mib M] [--speed X] [--buffers B] [--protection]
//               [--no-load] [--unbuffered] [--queue-thread] [--no-real-time]
//               [--variant volume|cache-drive|both] [--stall-stacks MS]
// --queue-thread hands every command to the port's queue thread instead of starting it on the
// writer's thread when the recorder is idle; --no-real-time keeps the driver's and the port's
// threads out of the host's real-time class (which the benchmark asks for where permitted).
// --stall-stacks MS writes the stacks of every thread of the process (eu-stack, from
// elfutils) the first time in a variant that a streaming recorder has waited MS for the
// host's next WRITE, to see what its writer is doing while the drive's buffer runs down.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_locations.h"
#include "busy_core.h"
#include "classpnp/pnp.h"
#include "image_directory.h"
#include "kilnar/KilnarIoctl.h"
#include "machine_figures.h"
#include "metered_unit.h"
#include "nt/system.h"
#include "scsiport/bus.h"

namespace kilnar_bench {
namespace {

constexpr uint32_t kBlockSize = 2048;
constexpr uint64_t kDvdSpeed1x = 1'385'000; // bytes per second
constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct Options {
    int recorders = 16;
    uint32_t imageMiB = 48;
    uint32_t speedX = 16;
    ULONG buffers = 60;
    bool protection = false;
    bool load = true;
    bool buffered = true; // through the page cache, as `kilnar tower` reads by default
    bool senderThread = true;
    bool noRealTime = false; // the driver's and the port's threads at nice values only
    std::string variant = "both";
    int stallStacksMillis = 0; // 0: no stack dump
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--recorders")
            o.recorders = std::max(1, std::stoi(value()));
        else if (arg == "--image-mib")
            o.imageMiB = uint32_t(std::max(1, std::stoi(value())));
        else if (arg == "--speed")
            o.speedX = uint32_t(std::max(1, std::stoi(value())));
        else if (arg == "--buffers")
            o.buffers = ULONG(std::max(2, std::stoi(value())));
        else if (arg == "--protection")
            o.protection = true;
        else if (arg == "--no-load")
            o.load = false;
        else if (arg == "--queue-thread")
            o.senderThread = false;
        else if (arg == "--unbuffered")
            o.buffered = false;
        else if (arg == "--no-real-time")
            o.noRealTime = true;
        else if (arg == "--variant")
            o.variant = value();
        else if (arg == "--stall-stacks")
            o.stallStacksMillis = std::max(1, std::stoi(value()));
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    if (o.variant != "volume" && o.variant != "cache-drive" && o.variant != "both")
        throw std::invalid_argument("--variant is volume, cache-drive or both");
    return o;
}

// Every thread's state and stacks, to a file named after the variant and the process; the
// path, or why there is none.
std::string DumpThreadStacks(const char* variant, size_t recorder,
                             std::chrono::microseconds waited) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("tower-stall-" + std::string(variant) + "-" + std::to_string(getpid()) + ".txt"))
            .string();
    {
        std::ofstream out(path);
        out << "recorder " << recorder << " waited " << waited.count() / 1000
            << " ms for its next WRITE\n";
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            std::ifstream wchan(task.path() / "wchan");
            std::string channel;
            std::getline(wchan, channel);
            out << line << "  wchan " << channel << "\n";
        }
    }
    const std::string command = "eu-stack -p " + std::to_string(getpid()) + " >> " + path + " 2>&1";
    if (std::system(command.c_str()) != 0)
        return path + " (eu-stack failed: is elfutils installed?)";
    return path;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The driver loaded once on a bus of metered recorders, each started by plug and play.
class Tower {
public:
    Tower(const Options& o, const std::filesystem::path& volume) {
        nt::SystemOptions options;
        options.realTimePriorities = !o.noRealTime;
        system_ = std::make_unique<nt::System>(options);
        scsiport::AdapterLimits limits;
        limits.startOnSenderThread = o.senderThread;
        bus_ = std::make_unique<scsiport::ScsiBus>(0, limits);
        pnp_ = std::make_unique<pnp::PnpManager>();
        const char* image = std::getenv("KILNAR_DRIVER_IMAGE");
        const std::string imagePath = image ? image : kilnar_build::kDriverImage;
        if (nt::DriverImage::load(imagePath, "Kilnar", image_) != STATUS_SUCCESS)
            throw std::runtime_error("cannot load " + imagePath);
        if (!system_->setVolume('S', volume))
            throw std::runtime_error("cannot set the volume");
        std::vector<PDEVICE_OBJECT> pdos;
        for (int i = 0; i < o.recorders; i++) {
            targets::RecorderConfig config;
            config.medium = targets::MediumKind::DvdPlusR;
            config.speedBytesPerSecond = kDvdSpeed1x * o.speedX;
            config.underrunProtection = o.protection;
            config.serial = "TOWER" + std::to_string(i);
            units_.push_back(std::make_shared<MeteredUnit>(
                std::make_shared<targets::EmulatedRecorder>(std::move(config))));
            pdos.push_back(bus_->plug(units_.back()));
        }
        (void)pnp_->enumerate(*bus_);
        for (PDEVICE_OBJECT pdo : pdos) {
            pnp::DeviceNode* node = pdo ? pnp_->findByPdo(pdo) : nullptr;
            if (node == nullptr ||
                pnp_->addAndStart(*node, image_->driverObject()) != STATUS_SUCCESS)
                throw std::runtime_error("a recorder did not start");
        }
    }
    ~Tower() {
        pnp_->removeAll();
        image_->unload();
        image_.reset();
        pnp_.reset();
        bus_.reset();
        (void)system_->joinSystemThreads(std::chrono::seconds(10));
    }
    Tower(const Tower&) = delete;
    Tower& operator=(const Tower&) = delete;

    MeteredUnit& unit(size_t i) { return *units_[i]; }

private:
    std::unique_ptr<nt::System> system_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::DriverImage> image_;
    std::vector<std::shared_ptr<MeteredUnit>> units_;
};

struct JobWatch {
    std::unique_ptr<nt::DeviceHandle> handle;
    RECORDING_STATUS status{};
    uint32_t minimumQueue = UINT32_MAX; // while the reader was still reading
    double seconds = 0;
};

bool LostStreaming(const RECORDING_STATUS& s) {
    return s.recordingStatus == RECSTAT_WRITE_ERROR && s.senseData[12] == 0x0C &&
           s.senseData[13] == 0x09;
}

const char* StatusName(uint32_t status) {
    switch (status) {
    case RECSTAT_COMPLETE:
        return "complete";
    case RECSTAT_WRITE_ERROR:
        return "write-error";
    case RECSTAT_IN_PROCESS:
        return "in-process";
    default:
        return "failed";
    }
}

// One variant: every job started at once, polled until all have ended. The underrun total.
uint64_t RunVariant(const Options& o, const std::filesystem::path& volume, bool cacheDrive) {
    const uint32_t imageBlocks = o.imageMiB * (1u << 20) / kBlockSize;
    Tower tower(o, volume);
    std::vector<JobWatch> jobs(size_t(o.recorders));
    for (size_t i = 0; i < jobs.size(); i++) {
        const std::string name = "\\Device\\VeVaveru" + std::to_string(i);
        if (nt::DeviceHandle::open(name, jobs[i].handle) != STATUS_SUCCESS)
            throw std::runtime_error("cannot open " + name);
        ULONG buffers = o.buffers;
        (void)jobs[i].handle->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffers, sizeof(buffers),
                                      &buffers, sizeof(buffers));
    }
    if (cacheDrive) {
        CACHE_DRIVE_REQUEST create{0, 'S', 0, 0x0100};
        if (jobs[0]
                .handle
                ->control(IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, &create, sizeof(create), nullptr, 0)
                .status != STATUS_SUCCESS)
            throw std::runtime_error("cannot create the cache drive");
    }

    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (JobWatch& job : jobs) {
        NTSTATUS started;
        const TrackRecord track{1, kBlockSize, 0, 0, imageBlocks};
        if (cacheDrive) {
            RECORD_DISC_REQUEST request{};
            std::strcpy(request.fileName, "\\??\\S:\\image.iso");
            request.bBuffered = o.buffered ? 1 : 0;
            request.numTracks = 1;
            request.tracks[0] = track;
            started =
                job.handle
                    ->control(IOCTL_CDRECORDER_RECORD_DISC, &request, sizeof(request), nullptr, 0)
                    .status;
        } else {
            RECORD_DISC_EX2_REQUEST request{};
            std::strcpy(request.fileName, "\\??\\S:\\image.iso");
            request.bBuffered = o.buffered ? 1 : 0;
            request.numTracks = 1;
            request.tracks[0] = track;
            started = job.handle
                          ->control(IOCTL_CDRECORDER_RECORD_DISC_EX2, &request, sizeof(request),
                                    nullptr, 0)
                          .status;
        }
        if (started != STATUS_SUCCESS)
            throw std::runtime_error("a job did not start");
    }
    bool stacksDumped = false;
    for (size_t running = jobs.size(); running > 0;) {
        std::this_thread::sleep_for(kPollInterval);
        running = 0;
        for (JobWatch& job : jobs) {
            if (job.seconds > 0)
                continue;
            uint8_t input[8] = {};
            (void)job.handle->control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input),
                                      &job.status, sizeof(job.status));
            if (job.status.recordingStatus != RECSTAT_IN_PROCESS) {
                job.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                continue;
            }
            running++;
            if (job.status.bReaderActive && job.status.blocksWritten > 0)
                job.minimumQueue = std::min(job.minimumQueue, job.status.queueLevel);
            const size_t recorder = size_t(&job - jobs.data());
            const auto waited = tower.unit(recorder).waitingForHost();
            if (o.stallStacksMillis > 0 && !stacksDumped &&
                waited >= std::chrono::milliseconds(o.stallStacksMillis)) {
                stacksDumped = true;
                std::printf(
                    "  stall: recorder %zu waited %lld ms; stacks in %s\n", recorder,
                    (long long)(waited.count() / 1000),
                    DumpThreadStacks(cacheDrive ? "cache-drive" : "volume", recorder, waited)
                        .c_str());
            }
        }
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;

    const char* name = cacheDrive ? "cache-drive" : "volume";
    const double speed = double(kDvdSpeed1x * o.speedX);
    uint64_t total = 0;
    uint32_t lowestFill = UINT32_MAX;
    uint32_t lowestQueue = UINT32_MAX;
    std::printf("%s: %d recorders, %u MiB each at %ux, %s\n", name, o.recorders, o.imageMiB,
                o.speedX, o.protection ? "underrun protection on" : "underrun protection off");
    std::printf("  rec  end          underruns  min-fill(KiB, ms)  min-queue  writes  "
                "longest-gap(ms)  gaps>=10/50/100 ms  longest-write(ms)\n");
    for (size_t i = 0; i < jobs.size(); i++) {
        const JobWatch& job = jobs[i];
        const targets::RecorderState state = tower.unit(i).recorder().state();
        const WriteMeterReading meter = tower.unit(i).reading();
        // The drive counts every underrun, a lost stream too: a job that ended with one and a
        // drive that counted none would disagree.
        const uint64_t underruns = state.recordingUnderruns;
        if (LostStreaming(job.status) && underruns == 0)
            std::printf("  recorder %zu: the job lost its stream, the drive counted no underrun\n",
                        i);
        total += underruns;
        const uint32_t fill = meter.minimumFill == UINT32_MAX ? 0 : meter.minimumFill;
        lowestFill = std::min(lowestFill, fill);
        lowestQueue = std::min(lowestQueue, job.minimumQueue);
        auto from = [&](size_t bucket) {
            uint64_t n = 0;
            for (size_t b = bucket; b < meter.turnarounds.size(); b++)
                n += meter.turnarounds[b];
            return n;
        };
        std::printf(
            "  %3zu  %-11s  %9llu  %7u %8.1f  %9s  %6llu  %15.2f  %8llu/%llu/%llu  %17.2f\n", i,
            StatusName(job.status.recordingStatus), (unsigned long long)underruns, fill / 1024,
            fill * 1000.0 / speed,
            job.minimumQueue == UINT32_MAX ? "-" : std::to_string(job.minimumQueue).c_str(),
            (unsigned long long)meter.writes, double(meter.longestTurnaroundMicros) / 1000,
            (unsigned long long)from(8), (unsigned long long)from(10), (unsigned long long)from(11),
            double(meter.longestWriteMicros) / 1000);
    }
    double slowest = 0;
    for (const JobWatch& job : jobs)
        slowest = std::max(slowest, job.seconds);
    const double bytes = double(imageBlocks) * kBlockSize * double(jobs.size());
    std::printf("  lowest drive-buffer fill %u KiB (%.1f ms), lowest queue fill %s of %lu; "
                "%.0f MB/s in all, %.2f s; process CPU %.2f s per GB; %s\n",
                lowestFill / 1024, lowestFill * 1000.0 / speed,
                lowestQueue == UINT32_MAX ? "-" : std::to_string(lowestQueue).c_str(),
                (unsigned long)o.buffers, bytes / 1e6 / slowest, slowest, cpu / (bytes / 1e9),
                LoadAverage().c_str());
    std::printf("  threads that found a platform lock held:");
    for (const nt::LockContention& lock : nt::System::current().lockContention())
        std::printf(" %s %llu%s;", lock.lock.c_str(), (unsigned long long)lock.waited,
                    lock.locks > 1 ? (" (most at one of " + std::to_string(lock.locks) + ": " +
                                      std::to_string(lock.mostAtOne) + ")")
                                         .c_str()
                                   : "");
    std::printf("\n");
    std::printf("tower %s: underruns %llu\n", name, (unsigned long long)total);
    for (JobWatch& job : jobs)
        (void)job.handle->close();
    return total;
}

} // namespace
} // namespace kilnar_bench

int main(int argc, char** argv) {
    using namespace kilnar_bench;
    try {
        const Options o = ParseOptions(argc, argv);
        const ImageDirectory files("tower-bench", o.imageMiB * (1u << 20) / kBlockSize);
        std::printf("%s before the run; background load: %s\n", LoadAverage().c_str(),
                    o.load ? "one busy core" : "none");
        std::unique_ptr<BusyCore> busy;
        if (o.load)
            busy = std::make_unique<BusyCore>();
        uint64_t total = 0;
        if (o.variant != "cache-drive")
            total += RunVariant(o, files.dir(), false);
        if (o.variant != "volume")
            total += RunVariant(o, files.dir(), true);
        std::printf("underruns in all: %llu\n", (unsigned long long)total);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tower_bench: %s\n", e.what());
        return 2;
    }
}
