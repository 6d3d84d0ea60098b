// What a recorder's own buffer is doing while a job runs: how full it is and how often it ran
// empty during this recording. An emulated recorder's host says both (to an administrator);
// any other drive answers READ BUFFER CAPACITY, and its underruns stay unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

struct DriveGauges {
    std::optional<uint32_t> bufferPercent;
    std::optional<uint64_t> bufferedBytes; // what waits in the buffer for the disc
    std::optional<uint64_t> underruns;     // of the recording in progress (or the last one)
};

class GaugeReader {
public:
    // `target`: the configured device's name, for the host's disc state; "" for none.
    explicit GaugeReader(std::string target) : target_(std::move(target)) {}
    [[nodiscard]] DriveGauges read(kilnar::Client& client, kilnar::Device& device);

private:
    std::string target_;
    bool hostAnswers_ = true; // until the host refuses once
};

} // namespace kilnar_cli
