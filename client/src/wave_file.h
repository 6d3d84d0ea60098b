// The PCM of a WAVE file as a CD takes it: RIFF/WAVE, a "fmt " chunk of 44.1 kHz, 16-bit,
// two-channel PCM (plain or WAVE_FORMAT_EXTENSIBLE), and where its "data" chunk lies. Samples
// are little-endian there, as CD audio is in a BIN file.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kilnar_cli {

struct WaveData {
    uint64_t offset = 0; // of the first sample byte
    uint64_t bytes = 0;  // of the samples (a "data" chunk said to run past the file's end is cut)
};

// Throws PlanError saying what the file is when it is not such a WAVE file.
[[nodiscard]] WaveData ReadWaveHeader(const std::filesystem::path& file);

} // namespace kilnar_cli
