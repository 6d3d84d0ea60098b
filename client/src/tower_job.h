// One recorder's part of a tower: its job from start to end (and its verify), on a thread of
// its own, with the row the view shows. A failure ends only this recorder's job.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "admission.h"
#include "disc_closing.h"
#include "drive_gauges.h"
#include "job_records.h"
#include "kilnar/client.h"
#include "recording_job.h"
#include "source_plan.h"
#include "tower_view.h"
#include "write_speed.h"

namespace kilnar_cli {

struct TowerJobSettings {
    std::string objectName;
    JobOptions job;
    uint32_t buffers = 60;
    std::optional<SpeedRequest> speed;
    bool verify = false;
    bool overburn = false;
    // The admission check the jobs start after, for their burn records.
    std::optional<kilnar::AdmissionNote> admission;
};

// What a finished job reports beyond its row.
struct TowerJobResult {
    std::string recordingStatus; // RECSTAT_ name, or "" when the job never started
    bool closed = false;
    std::optional<bool> verified;
    uint64_t blocksWritten = 0;
    uint64_t totalBlocks = 0;
    std::string burnRecord;    // the job's record in kilnard, "" when the host keeps none
    std::string burnVerify;    // the verify's result as the record says it ("identical", ...)
    std::string speedAdjusted; // how the speed set differs from the one asked for, in words
};

class TowerJob {
public:
    // `target`: the configured device's name (for the drive gauges), or "". `timeScale`: the
    // rate at which the unit's time passes (the host says).
    TowerJob(kilnar::Client& client, kilnar::Device device, std::string name, std::string target,
             double timeScale, SourcePlan plan, const TowerJobSettings& settings);

    // Before any job of the tower starts: the disc in the drive checked and the plan fitted
    // to it. False, with the row failed and why, when this recorder cannot take the image.
    // Never throws.
    [[nodiscard]] bool prepare();
    // Runs the whole job once prepared; a stop aborts it. Never throws.
    void run(std::stop_token stop);
    // A job that cannot start at all, before run.
    void fail(const std::string& why);

    // What this recorder asks of the source, once prepared.
    [[nodiscard]] RecorderDemand demand() const;
    [[nodiscard]] TowerRow row() const;
    [[nodiscard]] TowerJobResult result() const;
    [[nodiscard]] kilnar::Device& device() { return device_; }

private:
    void runJob(std::stop_token stop);
    void setState(const std::string& state);
    void end(bool ok, const std::string& why);

    kilnar::Client& client_;
    kilnar::Device device_; // used by run's thread only, once it has started
    SourcePlan plan_;
    const double timeScale_;
    const TowerJobSettings& settings_;
    GaugeReader gauges_;
    std::optional<PlannedJob> planned_; // set by prepare, read by run's thread after
    mutable std::mutex mutex_;          // guards row_ and result_
    TowerRow row_;
    TowerJobResult result_;
};

} // namespace kilnar_cli
