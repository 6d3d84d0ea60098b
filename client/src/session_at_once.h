// Readying a CD recorder for a job of mixed block sizes: session-at-once in the
// write-parameters page and the job's cue sheet, sent through the pass-through before the job
// starts. Other media, and plans of 2048-byte blocks only, are left as they are.
#pragma once

#include <string>

#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct SessionSetup {
    bool sessionAtOnce = false; // the cue sheet was taken
    std::string failure;        // empty when the drive took every step
};

// Throws PlanError when the plan cannot become a cue sheet.
[[nodiscard]] SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan);

} // namespace kilnar_cli
