// Before a job spends a disc: a disc is in the drive, it can still be recorded on, and the
// plan fits into what the drive says is free on it, with the blocks the medium adds when it
// closes what was written (a DVD's ECC block padded out, a CD's gap to a next session). Every
// figure comes from the drive's own answers (READ DISC and TRACK INFORMATION, READ CAPACITY,
// GET CONFIGURATION), so that a medium the CLI has never heard of is checked the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive_queries.h"
#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct MediumOptions {
    bool overburn = false;     // record although the plan does not fit
    bool multiSession = false; // the disc is to stay appendable
    // The rate at which the drive's time passes (below 1 for an emulated drive on a host that
    // runs its platform faster): the wait for a drive still busy follows it.
    double timeScale = 1.0;
    // The source as the user named it, for what the checks say; "": the plan's file.
    std::string sourceName;
};

// What the drive said, and what the plan needs of it.
struct DiscRoom {
    std::optional<int64_t> nextWritable;
    std::optional<uint64_t> freeBlocks; // from the next writable address; nullopt: not reported
    std::string freeFrom;               // the answer the free figure comes from
    uint32_t recordingUnit = 1;         // blocks written as one (a DVD's 16-block ECC block)
    uint64_t neededBlocks = 0;          // the plan from the next writable address, padded
    uint64_t sessionGap = 0;            // what a next session needs beyond it (--multi on CD)
};

// The medium's verdict. `refusal` is empty when the job may start; otherwise it names the
// figures and what to do. `notes` are lines for people (an overburn, a figure not reported).
struct MediumVerdict {
    std::string refusal;
    std::vector<std::string> notes;
    DiscRoom room;
};

// Whether the drive holds a disc and is ready for a job, waiting a while for one that is
// still becoming ready or finishing a long write. Empty when it is; otherwise why not, in
// words, with what to do.
[[nodiscard]] std::string CheckDiscPresent(kilnar::Device& device, const std::string& name,
                                           double timeScale);

// Weighs the plan (already placed at the disc's next writable address) against the disc.
// `disc` is nullopt when the drive does not describe its disc: the size is then not checked,
// and a note says so.
[[nodiscard]] MediumVerdict CheckRoom(kilnar::Device& device, const std::string& name,
                                      const std::optional<uint16_t>& profile,
                                      const std::optional<DiscState>& disc, const SourcePlan& plan,
                                      const MediumOptions& options);

// Where the disc's free room starts and how large it is, by the first of the drive's answers
// that gives it (READ TRACK INFORMATION, READ DISC INFORMATION, READ CAPACITY of a medium
// written in place); the fields stay unset when none does.
[[nodiscard]] DiscRoom FreeRoom(kilnar::Device& device, const std::optional<uint16_t>& profile,
                                const DiscState& disc);

// Whether a medium is written in place (DVD+RW, DVD-RW restricted overwrite, DVD-RAM, BD-RE):
// it reports itself complete and still takes a recording over what it holds.
[[nodiscard]] bool IsOverwritable(uint16_t profile);

} // namespace kilnar_cli
