// A whole recording job, file to disc: the read thread reads an image from a volume of the host
// into the cache buffers and the write thread writes it to an emulated DVD-R at unlimited
// speed, its disc in memory (`BM_RecordImage`) or in a disc store on the same disk, durable
// when the job ends (`BM_RecordImageDurable`). In the same run `BM_DdImage` copies the same
// file with `dd bs=32k conv=fsync` (durable too) and `BM_CpImage` with cp, so the recording's
// throughput reads against a plain copy. All report MB/s per real second; the recordings also
// report the process CPU time they took per GB recorded (all threads: client, reader, writer,
// SCSI port, recorder).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kilnar/KilnarIoctl.h"
#include "recorder_rig.h"
#include "recording_job.h"

namespace kilnar_bench {
namespace {

constexpr uint32_t kBlockSize = 2048;

// 64 MiB unless KILNAR_BENCH_IMAGE_MIB says otherwise.
uint32_t ImageBlocks() {
    static const uint32_t blocks = [] {
        const char* mib = std::getenv("KILNAR_BENCH_IMAGE_MIB");
        const unsigned long value = mib ? std::strtoul(mib, nullptr, 10) : 0;
        return uint32_t(value > 0 && value <= 4096 ? value : 64) * (1024 * 1024 / kBlockSize);
    }();
    return blocks;
}

// A 64 MiB image in a directory of its own, removed when the run ends.
class ImageDirectory {
public:
    ImageDirectory() {
        const char* base = std::getenv("KILNAR_BENCH_DIR");
        dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
               ("kilnar-record-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        WriteImage(image(), ImageBlocks(), kBlockSize);
    }
    ~ImageDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path image() const { return dir_ / "image.iso"; }

private:
    std::filesystem::path dir_;
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A job per iteration on a blank disc, in memory or, with `durable`, in a disc store next to
// the image (synced by the job's closing SYNCHRONIZE CACHE).
void RecordImage(benchmark::State& state, bool durable) {
    ImageDirectory files;
    targets::RecorderConfig config;
    config.medium = targets::MediumKind::DvdMinusR;
    if (durable)
        config.storePath = files.dir() / "disc.store";
    RecorderRig rig(config);
    if (!rig.system().setVolume('S', files.dir())) {
        state.SkipWithError("cannot set the volume");
        return;
    }
    std::unique_ptr<nt::DeviceHandle> handle;
    if (nt::DeviceHandle::open("\\Device\\VeVaveru0", handle) != STATUS_SUCCESS) {
        state.SkipWithError("cannot open the recorder");
        return;
    }
    ULONG buffers = ULONG(state.range(0));
    (void)handle->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffers, sizeof(buffers), &buffers,
                          sizeof(buffers));

    RECORD_DISC_EX2_REQUEST request{};
    std::strcpy(request.fileName, "\\??\\S:\\image.iso");
    request.numTracks = 1;
    // As `kilnar record` reads by default: through the page cache, which holds the image just
    // written. KILNAR_BENCH_UNBUFFERED=1 reads past it (the disk every time).
    request.bBuffered = std::getenv("KILNAR_BENCH_UNBUFFERED") ? 0 : 1;
    request.tracks[0] = TrackRecord{1, kBlockSize, 0, 0, ImageBlocks()};

    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.recorder().blank();
        state.ResumeTiming();
        const double cpuBefore = ProcessCpuSeconds();
        const RECORDING_STATUS status = RunJob(*handle, request);
        cpu += ProcessCpuSeconds() - cpuBefore;
        if (status.recordingStatus != RECSTAT_COMPLETE) {
            state.SkipWithError("the recording failed");
            break;
        }
    }
    const double bytes = double(state.iterations()) * ImageBlocks() * kBlockSize;
    ReportBytes(state, bytes);
    state.counters["cpu_s/GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
    (void)handle->close();
}

void BM_RecordImage(benchmark::State& state) {
    RecordImage(state, false);
}
BENCHMARK(BM_RecordImage)->Arg(16)->Arg(60)->Arg(96)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordImageDurable(benchmark::State& state) {
    RecordImage(state, true);
}
BENCHMARK(BM_RecordImageDurable)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a recording at disk speed is measured against: the same file, the same WRITE size,
// durable at the end.
void BM_DdImage(benchmark::State& state) {
    ImageDirectory files;
    const std::string command = "dd if='" + files.image().string() + "' of='" +
                                (files.dir() / "copy.iso").string() +
                                "' bs=32k conv=fsync status=none";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("dd failed");
            break;
        }
    }
    ReportBytes(state, double(state.iterations()) * ImageBlocks() * kBlockSize);
}
BENCHMARK(BM_DdImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpImage(benchmark::State& state) {
    ImageDirectory files;
    const std::string command =
        "cp '" + files.image().string() + "' '" + (files.dir() / "copy.iso").string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    ReportBytes(state, double(state.iterations()) * ImageBlocks() * kBlockSize);
}
BENCHMARK(BM_CpImage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kilnar_bench

BENCHMARK_MAIN();
