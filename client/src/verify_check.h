// Reading what a job recorded back through the pass-through and comparing it with the source
// as this machine reads it: the check `kilnar verify` and `kilnar tower --verify` make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct VerifyOutcome {
    bool ok = false;
    uint64_t verified = 0;             // blocks found equal
    std::vector<uint32_t> audioTracks; // left out: audio carries no user data to read back
    std::string failure;               // why not ok, for people
    bool differs = false;              // the failure is a block unlike the source's
};

[[nodiscard]] VerifyOutcome VerifyRecording(kilnar::Device& device, const SourcePlan& plan);

} // namespace kilnar_cli
