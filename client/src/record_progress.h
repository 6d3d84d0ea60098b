// How far a recording job has got, for people: on a terminal one line redrawn in place, else a
// plain line every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {

// "[#######.............]  4096/16384 blocks  12.5 MB/s  queue 58/60  00:03 ETA 00:09"
[[nodiscard]] std::string ProgressLine(uint64_t written, uint64_t total, double bytesPerBlock,
                                       const RECORDING_STATUS& status,
                                       std::chrono::duration<double> elapsed);

class RecordProgress {
public:
    RecordProgress(uint64_t totalBlocks, double bytesPerBlock, bool terminal);
    void show(const RECORDING_STATUS& status, std::chrono::duration<double> elapsed);
    // Ends the redrawn line, if one was drawn.
    void finish();

private:
    uint64_t total_;
    double bytesPerBlock_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::duration<double> lastPlain_{-1e9};
};

} // namespace kilnar_cli
