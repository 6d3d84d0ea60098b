// A whole recording job, file to disc: the read thread reads an image from a volume of the host
// into the cache buffers and the write thread writes it to an emulated DVD-R at unlimited
// speed. In the same run `BM_CpImage` copies the same file on the same disk with cp, so the
// recording's throughput reads against a plain copy. Both report MB/s per real second; the
// recording also reports the process CPU time it took per GB recorded (all threads: client,
// reader, writer, SCSI port, recorder).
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
constexpr uint32_t kImageBlocks = 32768; // 64 MiB

// A 64 MiB image in a directory of its own, removed when the run ends.
class ImageDirectory {
public:
    ImageDirectory() {
        const char* base = std::getenv("KILNAR_BENCH_DIR");
        dir_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
               ("kilnar-record-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        WriteImage(image(), kImageBlocks, kBlockSize);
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

void BM_RecordImage(benchmark::State& state) {
    ImageDirectory files;
    targets::RecorderConfig config;
    config.medium = targets::MediumKind::DvdMinusR;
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
    request.tracks[0] = TrackRecord{1, kBlockSize, 0, 0, kImageBlocks};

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
    const double bytes = double(state.iterations()) * kImageBlocks * kBlockSize;
    ReportBytes(state, bytes);
    state.counters["cpu_s/GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
    (void)handle->close();
}
BENCHMARK(BM_RecordImage)->Arg(16)->Arg(60)->Arg(96)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    ReportBytes(state, double(state.iterations()) * kImageBlocks * kBlockSize);
}
BENCHMARK(BM_CpImage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace kilnar_bench

BENCHMARK_MAIN();
