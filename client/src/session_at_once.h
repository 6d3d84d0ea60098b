// Readying a recorder for a job, through the pass-through before the job starts: where the
// disc is writable from, the write-parameters page every job on CD or DVD-R selects whole
// (track at once, incremental, or for a CD job of mixed block sizes or audio session at once
// with the job's cue sheet, and the lead-in's CD-TEXT when the plan has some). Media without
// that page are left as they are; a plan that carries what only a CD can is refused on them.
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

// `nextSessionAllowed`: the disc is to stay appendable after this session. Throws PlanError
// when the plan cannot become a cue sheet.
[[nodiscard]] SessionSetup PrepareSession(kilnar::Device& device, const SourcePlan& plan,
                                          bool nextSessionAllowed = false);

} // namespace kilnar_cli
