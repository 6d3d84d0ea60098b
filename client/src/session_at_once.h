// Readying a recorder for a job, through the pass-through before the job starts: where the
// disc is writable from, and for a CD job of mixed block sizes session-at-once in the
// write-parameters page and the job's cue sheet. Other media, and plans of 2048-byte blocks
// only, are left as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct SessionSetup {
    bool sessionAtOnce = false; // the cue sheet was taken
    std::string failure;        // empty when the drive took every step
};

// The next writable address of the disc in the drive (READ TRACK INFORMATION of the invisible
// track), or nothing when the drive does not give one.
[[nodiscard]] std::optional<int64_t> NextWritableAddress(kilnar::Device& device);

// Throws PlanError when the plan cannot become a cue sheet.
[[nodiscard]] SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan);

} // namespace kilnar_cli
