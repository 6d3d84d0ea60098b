// A staged copy of a plan's blocks for a job the driver cannot read from the source as it
// lies (several files, WAVE samples after a header, MOTOROLA samples, generated gaps, tracks
// at offsets that are not multiples of 512): one file, each track at a multiple of 512
// bytes, beside the CUE sheet (or in a folder the command line names) on one of the host's
// volumes, so the driver opens it as it opens any source.
//
// The copy is written with the user's own rights and holds nothing the user could not read.
// It goes once the driver has it open (the job then reads it to its end), or when the job did
// not start; a process killed in between leaves it, named .kilnar-staged-*.bin.
#pragma once

#include <filesystem>

#include "source_plan.h"

namespace kilnar_cli {

class StagedSource {
public:
    StagedSource() = default;
    explicit StagedSource(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagedSource() { remove(); }
    StagedSource(StagedSource&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    StagedSource& operator=(StagedSource&& other) noexcept;
    StagedSource(const StagedSource&) = delete;
    StagedSource& operator=(const StagedSource&) = delete;

    [[nodiscard]] bool active() const { return !path_.empty(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    void remove();

private:
    std::filesystem::path path_;
};

// Writes the plan's blocks into a new file in `folder` and makes the plan read them from it.
// Throws PlanError when the copy cannot be written (the folder not writable, the disk full).
[[nodiscard]] StagedSource StageSource(SourcePlan& plan, const std::filesystem::path& folder);

} // namespace kilnar_cli
