// Recording onto a recorder no one here wrote, over iSCSI: tgtd on loopback with a DVD+R.
// `BM_RecordOntoTgtd` runs whole recording jobs through the driver (read thread, cache
// buffers, write thread, SCSI port, the iSCSI target); `BM_PlainLibiscsiWrite` is a bare
// libiscsi program writing the same image with 32 KiB WRITE(10) commands one at a time, the
// floor any recording over this session stands on. Both report MB/s per real second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kilnar/KilnarIoctl.h"
#include "plain_libiscsi_writer.h"
#include "recorder_rig.h"
#include "recording_job.h"
#include "targets/iscsi_target.h"
#include "tgtd.h"

namespace kilnar_bench {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kImageBlocks = 16384; // 32 MiB
constexpr uint32_t kChunkBlocks = 16;    // 32 KiB, as the driver writes

// One image and two tgtds for the whole run: one offering its own session parameters, one
// offering large segments (Tgtd::offerLargeSegments). A benchmark's argument picks the tgtd.
class Bench {
public:
    static Bench& get() {
        static Bench bench;
        return bench;
    }
    kilnar_test::Tgtd* tgtd(bool largeSegments) { return (largeSegments ? large_ : plain_).get(); }
    const std::string& error() const { return error_; }
    const fs::path& dir() const { return dir_; }
    fs::path image() const { return dir_ / "image.iso"; }

private:
    Bench() {
        dir_ = fs::temp_directory_path() / ("kilnar-iscsi-bench-" + std::to_string(::getpid()));
        for (const char* sub : {"plain", "large"})
            fs::create_directories(dir_ / sub);
        WriteImage(image(), kImageBlocks, kBlockSize);
        plain_ = kilnar_test::Tgtd::start(dir_ / "plain", error_);
        large_ = plain_ ? kilnar_test::Tgtd::start(dir_ / "large", error_) : nullptr;
        if (large_ && !large_->offerLargeSegments(error_))
            large_.reset();
    }
    ~Bench() {
        plain_.reset();
        large_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::string error_;
    std::unique_ptr<kilnar_test::Tgtd> plain_, large_;
};

void BM_RecordOntoTgtd(benchmark::State& state) {
    Bench& bench = Bench::get();
    kilnar_test::Tgtd* tgtd = bench.tgtd(state.range(0) != 0);
    if (!tgtd) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    targets::IscsiConfig config;
    config.url = tgtd->url();
    std::string error;
    auto session = targets::MakeLibiscsiSession(config, error);
    std::shared_ptr<targets::IscsiTarget> unit =
        session ? targets::IscsiTarget::create(std::move(session), 30, error) : nullptr;
    if (!unit) {
        state.SkipWithError(error.c_str());
        return;
    }
    RecorderRig rig(unit);
    std::unique_ptr<nt::DeviceHandle> handle;
    if (!rig.system().setVolume('S', bench.dir()) ||
        nt::DeviceHandle::open("\\Device\\VeVaveru0", handle) != STATUS_SUCCESS) {
        state.SkipWithError("cannot open the recorder");
        return;
    }
    ULONG buffers = 60;
    (void)handle->control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffers, sizeof(buffers), &buffers,
                          sizeof(buffers));
    RECORD_DISC_EX2_REQUEST request{};
    std::strcpy(request.fileName, "\\??\\S:\\image.iso");
    request.numTracks = 1;
    request.tracks[0] = TrackRecord{1, kBlockSize, 0, 0, kImageBlocks};

    for (auto _ : state) {
        const RECORDING_STATUS status = RunJob(*handle, request);
        if (status.recordingStatus != RECSTAT_COMPLETE) {
            state.SkipWithError(
                ("the recording ended with status " + std::to_string(status.recordingStatus))
                    .c_str());
            break;
        }
    }
    ReportBytes(state, double(state.iterations()) * kImageBlocks * kBlockSize);
    (void)handle->close();
}
BENCHMARK(BM_RecordOntoTgtd)
    ->ArgName("large_segments")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainLibiscsiWrite(benchmark::State& state) {
    Bench& bench = Bench::get();
    kilnar_test::Tgtd* tgtd = bench.tgtd(state.range(0) != 0);
    if (!tgtd) {
        state.SkipWithError(bench.error().c_str());
        return;
    }
    std::string error;
    auto writer = PlainLibiscsiWriter::connect(tgtd->url(), error);
    if (!writer) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        // The image is read as the driver reads it, from the file, chunk by chunk.
        if (!writer->writeImage(bench.image(), kBlockSize, kChunkBlocks)) {
            state.SkipWithError("a WRITE(10) failed");
            break;
        }
    }
    ReportBytes(state, double(state.iterations()) * kImageBlocks * kBlockSize);
}
BENCHMARK(BM_PlainLibiscsiWrite)
    ->ArgName("large_segments")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace kilnar_bench

BENCHMARK_MAIN();
