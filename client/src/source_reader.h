// A plan's blocks as the disc is to hold them, read from where its pieces lie: the files at
// their offsets (MOTOROLA samples turned little-endian), silence for generated gaps and for
// what a short file lacks of its last block. `kilnar verify` compares with them; a staged copy
// is made of them.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "source_plan.h"

namespace kilnar_cli {

class SourceReader {
public:
    explicit SourceReader(const SourcePlan& plan);

    // Blocks [first, first + count) of `track` into `out` (count × its block size). False after
    // saying why in `failure` (a file that cannot be read, or ends early).
    [[nodiscard]] bool read(const PlannedTrack& track, uint32_t first, uint32_t count,
                            std::vector<uint8_t>& out, std::string& failure);

private:
    const SourcePlan& plan_;
    std::vector<std::unique_ptr<std::ifstream>> files_; // opened on first use
};

} // namespace kilnar_cli
