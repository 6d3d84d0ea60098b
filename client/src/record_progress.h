// How far a recording job has got, for people: on a terminal one line redrawn in place, else a
// plain line every few seconds. The rate and the time left are the drive's: what it has put on
// the disc, not what the job has sent into its buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "drive_rate.h"
#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {

struct ProgressFigures {
    uint64_t written = 0; // blocks the job has sent the drive
    uint64_t total = 0;
    std::optional<double> bytesPerSecond; // the drive's, onto the disc
    std::optional<double> secondsLeft;
    std::optional<uint32_t> bufferPercent; // the drive's buffer
    uint32_t queueLevel = 0;
    uint32_t queueCapacity = 0;
    std::chrono::duration<double> elapsed{};
};

// "[#######.................] 4096/16384 blocks  2.8 MB/s  buffer 87%  queue 58/60  00:03
// ETA 00:09"; a figure not known yet shows as dashes.
[[nodiscard]] std::string ProgressLine(const ProgressFigures& figures);

// "01:05", or "--:--" for none.
[[nodiscard]] std::string ClockText(std::optional<double> seconds);

class RecordProgress {
public:
    // `nominal`: the drive's write speed in bytes per second of this machine's time, for the
    // time left before a rate is measured.
    RecordProgress(uint64_t totalBlocks, double bytesPerBlock, bool terminal,
                   std::optional<double> nominal);
    // `buffered`: the bytes in the drive's buffer, when it was just read.
    void show(const RECORDING_STATUS& status, std::chrono::duration<double> elapsed,
              std::optional<double> buffered, std::optional<uint32_t> bufferPercent);
    // Ends the redrawn line, if one was drawn.
    void finish();

private:
    uint64_t total_;
    double bytesPerBlock_;
    bool terminal_;
    std::optional<double> nominal_;
    DriveRate rate_;
    std::optional<uint32_t> bufferPercent_;
    bool drawn_ = false;
    std::chrono::duration<double> lastPlain_{-1e9};
};

} // namespace kilnar_cli
