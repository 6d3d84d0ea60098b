// What the recording benchmarks share: a patterned image file, one whole job run to its end
// through the driver's requests, and the throughput counter.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kilnar/KilnarIoctl.h"
#include "nt/system.h"

namespace kilnar_bench {

// `blocks` blocks of `blockSize` bytes that differ from block to block.
inline void WriteImage(const std::filesystem::path& path, uint32_t blocks, uint32_t blockSize) {
    std::vector<char> block(blockSize);
    std::ofstream out(path, std::ios::binary);
    for (uint32_t b = 0; b < blocks; b++) {
        for (uint32_t i = 0; i < blockSize; i++)
            block[i] = char(b * 7 + i);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

// Fine enough to time a job of a few hundred milliseconds to within a percent, coarse enough
// that the polling does not compete with the job for a core (kilnar polls every 50 ms).
inline constexpr auto kStatusPollInterval = std::chrono::milliseconds(2);

// Starts the job and polls its status until it has ended.
inline RECORDING_STATUS RunJob(nt::DeviceHandle& handle, RECORD_DISC_EX2_REQUEST& request) {
    (void)handle.control(IOCTL_CDRECORDER_RECORD_DISC_EX2, &request, sizeof(request), nullptr, 0);
    RECORDING_STATUS status{};
    do {
        std::this_thread::sleep_for(kStatusPollInterval);
        uint8_t input[8] = {};
        (void)handle.control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input), &status,
                             sizeof(status));
    } while (status.recordingStatus == RECSTAT_IN_PROCESS);
    return status;
}

// MB/s: 10^6 bytes per real second.
inline void ReportBytes(benchmark::State& state, double bytes) {
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

} // namespace kilnar_bench
