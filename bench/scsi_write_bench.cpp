// WRITE(10) commands of 16 blocks of 2048 bytes through the driver's ScsiRequest into an
// emulated DVD+R recorder at unlimited speed, next to a plain memcpy of the same 32 KiB, so
// the cost of a command through driver, port and recorder reads as a multiple of the copy.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recorder_rig.h"

namespace kilnar_bench {
namespace {

constexpr uint16_t kBlocksPerWrite = 16;
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kWriteBytes = kBlocksPerWrite * kBlockSize;
constexpr int64_t kDvdBlocks = 2'298'496; // a single-layer DVD+R

// Rates per real second (the benchmarks use real time).
void ReportRates(benchmark::State& state) {
    const auto commands = double(state.iterations());
    state.counters["commands/s"] = benchmark::Counter(commands, benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(commands * kWriteBytes / 1e6, benchmark::Counter::kIsRate);
}

// WRITE(10) of kBlocksPerWrite blocks at `lba`.
std::array<UCHAR, 10> Write10(int64_t lba) {
    std::array<UCHAR, 10> cdb{};
    cdb[0] = 0x2A;
    for (int i = 0; i < 4; i++)
        cdb[2 + i] = UCHAR(uint32_t(lba) >> (24 - 8 * i)); // big-endian address
    cdb[8] = UCHAR(kBlocksPerWrite);
    return cdb;
}

void BM_ScsiWrite16x2048(benchmark::State& state) {
    targets::RecorderConfig config;
    config.medium = targets::MediumKind::DvdPlusR;
    config.speedBytesPerSecond = 0; // unlimited
    RecorderRig rig(config);

    std::vector<uint8_t> data(kWriteBytes);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 31 + 7);
    int64_t lba = 0;
    for (auto _ : state) {
        if (lba + kBlocksPerWrite > kDvdBlocks) {
            // The disc is full: a fresh blank one, outside the measured time.
            state.PauseTiming();
            rig.recorder().blank();
            lba = 0;
            state.ResumeTiming();
        }
        const auto cdb = Write10(lba);
        if (!rig.send(cdb.data(), UCHAR(cdb.size()), data.data(), kWriteBytes, true)) {
            state.SkipWithError("WRITE(10) failed");
            break;
        }
        lba += kBlocksPerWrite;
    }
    ReportRates(state);
}
// Real time: the command runs on the port's queue thread while this one waits for it.
BENCHMARK(BM_ScsiWrite16x2048)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Memcpy32KiB(benchmark::State& state) {
    std::vector<uint8_t> source(kWriteBytes, 0x5A);
    std::vector<uint8_t> destination(kWriteBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kWriteBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    ReportRates(state);
}
BENCHMARK(BM_Memcpy32KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace kilnar_bench

BENCHMARK_MAIN();
