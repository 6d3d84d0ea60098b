// Whether a source can feed the recorders a job set asks it to feed, before any job starts:
// the recorders' write speeds added up against what the source delivers, measured by a short
// timed read. Rates are in the units' own time (a host may run emulated units faster than
// life), so that a drive's reported speed and a measured read compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kilnar/client.h"

namespace kilnar_cli {

struct RecorderDemand {
    std::string name;
    uint32_t kilobytesPerSecond = 0; // 1000 bytes; 0 when the drive gives no speed
    std::string from;                // "asked", "drive", "unknown"
};

struct SourceSupply {
    double bytesPerSecond = 0;
    std::string what; // how it was measured, for people
};

struct AdmissionVerdict {
    bool fits = false;
    uint64_t demandBytesPerSecond = 0;
    uint64_t supplyBytesPerSecond = 0;
    size_t mostRecorders = 0;          // the most of these recorders the source feeds as asked
    uint32_t kilobytesEachFitting = 0; // a speed that fits on every one of them at once
    std::string text;                  // the figures, for people
};

[[nodiscard]] AdmissionVerdict Admit(const SourceSupply& source,
                                     std::span<const RecorderDemand> recorders);

// A timed read of up to `bytes` of `file`, past the page cache where the system allows,
// scaled into device time by `timeScale`. Nullopt, with `failure` set, when it cannot read.
[[nodiscard]] std::optional<SourceSupply> MeasureFileRead(const std::filesystem::path& file,
                                                          uint64_t bytes, double timeScale,
                                                          std::string& failure);

// A timed read of up to `bytes` through READ(10) from a cache drive's device.
[[nodiscard]] std::optional<SourceSupply> MeasureDiskRead(kilnar::Device& disk, uint64_t bytes,
                                                          double timeScale, std::string& failure);

} // namespace kilnar_cli
