// One recording job on one recorder, in the steps `kilnar record` and `kilnar tower` share:
// fitting the plan to the disc in the drive, readying the drive (session at once, the write
// speed), starting the job on its cache buffers, following its status to the end, and freeing
// the buffers and closing what the job recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "disc_closing.h"
#include "drive_queries.h"
#include "in_place_recording.h"
#include "job_records.h"
#include "kilnar/client.h"
#include "medium_check.h"
#include "session_at_once.h"
#include "source_plan.h"
#include "write_speed.h"

namespace kilnar_cli {

// The plan as it lands on the disc in the drive, and the job record that carries it.
struct PlannedJob {
    std::optional<uint16_t> profile; // the medium's, when the drive says
    std::optional<DiscState> disc;
    bool fitted = false;   // extended down to a blank CD's first writable block
    bool appended = false; // moved to an appendable disc's next writable address
    MediumVerdict medium;  // the disc weighed against the plan (not for a checksum-only job)
    bool writes = false;   // not a checksum-only job: the disc and the speed were checked
    SpeedChoice speed;     // the write speed the job sets
    // Where a session made for a later address goes, and what a disc written in place needs
    // beyond the job.
    InPlaceWork inPlace;
    JobRecord record;
};

// Checks that a disc is in the drive, fits `plan` to it (unless the command line laid the
// pre-gap out itself), weighs it against the disc's free space, chooses the write speed from
// the drive's list and builds the job record. Throws PlanError when the request cannot carry
// the plan. Empty `failure` when the job can go on; otherwise why not, in words. `name` is the
// recorder as the user named it.
[[nodiscard]] PlannedJob PlanOnDrive(kilnar::Device& device, const std::string& name,
                                     SourcePlan& plan, const std::string& objectName,
                                     const JobOptions& job, bool pregapGiven,
                                     const MediumOptions& medium,
                                     const std::optional<SpeedRequest>& speed,
                                     std::string& failure);

// What readying the drive did.
struct DriveSetup {
    bool sessionAtOnce = false;
    SpeedChoice speed;                  // asked for, and chosen from the drive's list
    bool speedSet = false;              // the drive took the chosen speed
    std::string speedNote;              // why no speed was set, when the drive refused one
    std::optional<uint32_t> driveSpeed; // what the drive then says it writes at, in kB/s
    std::string failure;                // empty when the drive took every step
};

// The write parameters of the job (session at once for a CD plan of mixed block sizes, with
// its cue sheet; `nextSessionAllowed` when the disc is to stay appendable), and the write
// speed the plan chose (the one asked for as the drive lists it, else the drive's fastest),
// set for every job. Throws PlanError when the plan cannot become a cue sheet.
[[nodiscard]] DriveSetup SetUpDrive(kilnar::Device& device, const PlannedJob& job,
                                    const SourcePlan& plan, bool nextSessionAllowed = false);

// Sizes the cache buffer pool and starts the job. `held` gets the pool's size; on a failed
// start the pool is freed again. Empty on success, otherwise what failed (with the status).
[[nodiscard]] std::string StartJob(kilnar::Device& device, const JobRecord& record,
                                   uint32_t buffers, uint32_t& held, uint32_t& status);

// Waits until the job's read thread has its source open (or the job has ended): a staged
// copy of the source may go then.
void WaitForReader(kilnar::Device& device);

struct Followed {
    RECORDING_STATUS status{};
    bool abortAsked = false;
    std::chrono::duration<double> elapsed{};
};

struct FollowCallbacks {
    // Each status of the job while it is in process.
    std::function<void(const RECORDING_STATUS&, std::chrono::duration<double>)> progress;
    // Once, when a stop has turned into an abort request.
    std::function<void()> aborting;
};

// Polls the job's status until it has ended; the first stop asks the job to abort, and the
// final status is still waited for. With the job's `totalBlocks` the polls come sooner once
// its end is in sight. Throws kilnar::Error when a status request fails.
[[nodiscard]] Followed FollowJob(kilnar::Device& device, std::stop_token stop,
                                 const FollowCallbacks& callbacks = {}, uint64_t totalBlocks = 0);

// Frees the pool once the job's threads have let go of it, however long they take.
[[nodiscard]] uint32_t FreeCache(kilnar::Device& device);

struct Ending {
    uint32_t freed = 0;      // the status of freeing the cache buffers
    bool closeTried = false; // the job completed a recording: the disc was to be closed
    bool closed = false;
    // Once closed: whether the drive reports the disc as the close asked, in words.
    ClosedDisc closedDisc;
    std::string closeFailure;
    bool ejected = false;
    std::string ejectFailure;
};

// After the job: frees its buffers, and when it completed (and wrote) closes the disc as
// `close` says (a disc written in place takes its last blocks and superblock instead), then
// opens the tray when asked.
[[nodiscard]] Ending EndJob(kilnar::Device& device, const PlannedJob& job, bool complete,
                            bool checksumOnly, const CloseOptions& close, bool eject);

// Tells the job's burn record `burnId` how its disc was closed, when a close was tried; kilnard
// reads the disc and keeps its state. A host that keeps no record, or refuses the note, changes
// nothing of the recording: `kilnar burns` then says why.
void NoteClosing(kilnar::Client& client, const std::string& burnId, const CloseOptions& close,
                 const Ending& ending);

} // namespace kilnar_cli
