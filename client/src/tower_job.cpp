/*
 * Takes one recorder through a recording: fits the plan to the disc, sets up the drive, starts and
 * follows the job, closes the disc and, if asked, reads it back. prepare runs first, on the
 * caller's thread, and leaves its plan in planned_; demand reads it, and run carries it out once
 * on a thread of its own. Meanwhile other threads see the job through row and result, which copy
 * the shared state under mutex_. Each outcome, good or bad, passes through end, whose ended flag
 * is what a watcher waits for.
 */
#include "tower_job.h"

#include <algorithm>

#include <fmt/format.h>

#include "admission_check.h"
#include "burn_lookup.h"
#include "drive_rate.h"
#include "error_texts.h"
#include "hex.h"
#include "names.h"
#include "recording_job.h"
#include "sense.h"
#include "verify_check.h"

namespace kilnar_cli {
namespace {

// The drive's gauges are asked for less often than the job's status.
constexpr auto kGaugeInterval = std::chrono::milliseconds(250);

// What ended a job, for the summary: its status, the sense and the command that failed.
std::string WhyEnded(const RECORDING_STATUS& status) {
    // A status without a known name is shown by its number, so the text is not left empty.
    std::string why = RecordingStatusName(status.recordingStatus);
    if (why.empty())
        why = "recording status " + std::to_string(status.recordingStatus);
    if (const auto sense = DecodeSense(status.senseData))
        why += ", sense " + SenseSummary(*sense);
    // A command of nothing but zero bytes counts as none recorded and is left out.
    const bool anyCdb = std::any_of(std::begin(status.failedCdb), std::end(status.failedCdb),
                                    [](uint8_t b) { return b != 0; });
    if (anyCdb)
        why += ", failed command " + ToHex(status.failedCdb);
    return why;
}

} // namespace

// settings is kept by reference: the caller must keep it alive, and what it changes before prepare
// or run is still seen. The total comes from the plan at once, so a waiting row already shows it.
TowerJob::TowerJob(kilnar::Client& client, kilnar::Device device, std::string name,
                   std::string target, double timeScale, SourcePlan plan,
                   const TowerJobSettings& settings)
    : client_(client), device_(std::move(device)), plan_(std::move(plan)), timeScale_(timeScale),
      settings_(settings), gauges_(std::move(target)) {
    row_.name = std::move(name);
    row_.state = "waiting";
    row_.total = plan_.totalBlocks();
}

// Before a successful prepare there is no plan, and a default speed choice stands in.
RecorderDemand TowerJob::demand() const {
    return DemandOf(row().name, planned_ ? planned_->speed : SpeedChoice{});
}

TowerRow TowerJob::row() const {
    std::lock_guard lock(mutex_);
    return row_;
}

TowerJobResult TowerJob::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// Takes mutex_ itself, and the mutex is not recursive: calling this or end from a block that
// already holds the lock would hang.
void TowerJob::setState(const std::string& state) {
    std::lock_guard lock(mutex_);
    row_.state = state;
}

// Sets everything under one lock, so whoever sees ended also sees the matching ok and why. A
// failure turns the state into "failed" unless it already says "aborted"; on success the state
// stays as the caller set it.
void TowerJob::end(bool ok, const std::string& why) {
    std::lock_guard lock(mutex_);
    row_.ended = true;
    row_.ok = ok;
    row_.why = why;
    row_.etaSeconds.reset();
    if (!ok && row_.state != "aborted")
        row_.state = "failed";
}

void TowerJob::fail(const std::string& why) {
    end(false, why);
}

bool TowerJob::prepare() {
    try {
        // Only a status that was read and says in process refuses the recorder. If the status
        // cannot be read, the planning below goes on and finds out for itself.
        if (RECORDING_STATUS running{}; kilnar::Succeeded(device_.recordingStatus(running)) &&
                                        running.recordingStatus == RECSTAT_IN_PROCESS) {
            end(false, BusyFailure(client_, row().name).words);
            return false;
        }
        std::string failure;
        MediumOptions medium;
        medium.overburn = settings_.overburn;
        medium.timeScale = timeScale_;
        // Problems come back as text in failure; planned_ is filled only when it is empty, so a
        // set planned_ means the disc passed.
        PlannedJob job = PlanOnDrive(device_, row().name, plan_, settings_.objectName,
                                     settings_.job, false, medium, settings_.speed, failure);
        if (!failure.empty()) {
            end(false, failure);
            return false;
        }
        planned_ = std::move(job);
        return true;
    } catch (const std::exception& error) {
        end(false, error.what());
        return false;
    }
}

// The body of a thread: an exception leaving it would terminate the whole program and the other
// recorders' jobs with it, so it becomes this row's failure.
void TowerJob::run(std::stop_token stop) {
    try {
        runJob(stop);
    } catch (const PlanError& error) {
        end(false, error.what());
    } catch (const std::exception& error) {
        // The connection, or this recorder's requests: the other jobs go on.
        end(false, error.what());
    }
}

void TowerJob::runJob(std::stop_token stop) {
    // Tested before the drive is asked for anything, so a tower stopped early leaves this disc
    // untouched.
    if (stop.stop_requested())
        return end(false, "not started: the tower was stopped");
    if (!planned_)
        return end(false, "not started: its disc was not checked");
    setState("starting");
    const PlannedJob& job = *planned_;
    const DriveSetup setup = SetUpDrive(device_, job, plan_);
    if (!setup.failure.empty())
        return end(false, setup.failure);
    const uint64_t total = plan_.totalBlocks();
    // The average over the plan: 2,048,000 bytes in 1000 blocks give 2048. An empty plan gives 0
    // instead of a division by zero.
    const double bytesPerBlock = total == 0 ? 0.0 : double(plan_.totalBytes()) / double(total);
    {
        std::lock_guard lock(mutex_);
        row_.total = total;
        result_.totalBlocks = total;
        // What the drive says it writes at, beside the speed asked for and set: drives may
        // round or ignore it.
        row_.speedAsked = setup.speed.asked;
        // 0 means that no speed was set, even if one was chosen.
        row_.speedSet = setup.speedSet ? setup.speed.chosen : 0;
        row_.driveSpeed = setup.driveSpeed;
        result_.speedAdjusted = setup.speed.adjusted;
    }
    uint32_t held = 0;
    uint32_t status = 0;
    if (const std::string startFailure =
            StartJob(device_, job.record, settings_.buffers, held, status);
        !startFailure.empty())
        return end(false, startFailure);
    // kilnard made the job's burn record before it answered the start.
    std::string burnRecord;
    // Asked after the start, since the record does not exist earlier. Without one the recording
    // goes on, and the admission and verify notes are skipped.
    if (!kilnar::Succeeded(client_.burnOf(device_.name(), burnRecord)))
        burnRecord.clear();
    // The live view owns the terminal: a record that cannot take the note shows in --json's
    // burn record, which then has no admission.
    if (!burnRecord.empty() && settings_.admission)
        (void)client_.noteAdmission(burnRecord, *settings_.admission);
    {
        std::lock_guard lock(mutex_);
        result_.burnRecord = burnRecord;
    }
    setState("recording");

    auto lastGauges = std::chrono::steady_clock::time_point{};
    // The rate and time left are the drive's: what it put on the disc, not into its buffer.
    DriveRate rate;
    // Bytes per real second, from the drive's kB/s: 11080 at a time scale of 1 is 11,080,000, at a
    // scale of 2, where a unit's second lasts two real ones, 5,540,000. The lower bound keeps a
    // scale of 0 from dividing by zero.
    const std::optional<double> nominal =
        setup.driveSpeed
            ? std::optional(double(*setup.driveSpeed) * 1000 / std::max(timeScale_, 1e-9))
            : std::nullopt;
    FollowCallbacks callbacks;
    callbacks.progress = [&](const RECORDING_STATUS& s, std::chrono::duration<double> elapsed) {
        std::optional<DriveGauges> gauges;
        const auto now = std::chrono::steady_clock::now();
        // The gauges are read before the lock is taken, because the reading talks to the host and
        // the drive and would hold up whoever wants the row. Between readings the row keeps the
        // last percentage and underruns.
        if (now - lastGauges >= kGaugeInterval) {
            gauges = gauges_.read(client_, device_);
            lastGauges = now;
        }
        rate.add(elapsed, double(s.blocksWritten) * bytesPerBlock,
                 gauges && gauges->bufferedBytes ? std::optional(double(*gauges->bufferedBytes))
                                                 : std::nullopt);
        std::lock_guard lock(mutex_);
        row_.written = s.blocksWritten;
        row_.queueLevel = s.queueLevel;
        row_.queueCapacity = s.queueCapacity;
        row_.megabytesPerSecond = rate.bytesPerSecond().value_or(0.0) / 1e6;
        row_.etaSeconds = rate.secondsLeft(double(total) * bytesPerBlock, nominal);
        if (gauges) {
            row_.bufferPercent = gauges->bufferPercent;
            row_.underruns = gauges->underruns;
        }
    };
    callbacks.aborting = [this] { setState("aborting"); };
    // Holds this thread until the job has its final status, also after a stop, which aborts it.
    const Followed followed = FollowJob(device_, stop, callbacks);
    const RECORDING_STATUS& final = followed.status;
    const bool complete = final.recordingStatus == RECSTAT_COMPLETE;
    // Read once more, as the last reading in the callback may be from well before the end.
    const DriveGauges gauges = gauges_.read(client_, device_);
    {
        std::lock_guard lock(mutex_);
        result_.recordingStatus = RecordingStatusName(final.recordingStatus);
        // The driver's count can miss a completed job's last packet: with 1000 blocks planned and
        // 968 counted, a complete job reports 1000. Otherwise the count stands.
        result_.blocksWritten = complete ? total : final.blocksWritten;
        row_.written = result_.blocksWritten;
        const double seconds = followed.elapsed.count();
        // The live rate gives way to the average of the whole job: 4.5 GB in 600 seconds show as
        // 7.5.
        row_.megabytesPerSecond =
            seconds > 0 ? double(row_.written) * bytesPerBlock / seconds / 1e6 : 0.0;
        row_.bufferPercent = gauges.bufferPercent;
        row_.underruns = gauges.underruns;
        // "aborted" has to be set here for end to keep it. Any other bad status leaves the state
        // alone until end makes it "failed".
        if (complete)
            row_.state = settings_.job.checksumOnly ? "summed" : "closing";
        else if (final.recordingStatus == RECSTAT_ABORTED)
            row_.state = "aborted";
    }
    CloseOptions close;
    close.timeScale = timeScale_;
    close.progress = false;
    // A source written while the job read it leaves a disc of neither version, not closed.
    const std::string sourceChange = complete ? SourceChangeOf(client_, burnRecord) : std::string();
    // Called for failed jobs too, ahead of the returns below, because the ending also covers
    // freeing the cache buffers. The third argument is true only for a complete job whose source
    // did not change.
    const Ending ending = EndJob(device_, job, complete && sourceChange.empty(),
                                 settings_.job.checksumOnly, close, false);
    NoteClosing(client_, burnRecord, close, ending);
    {
        std::lock_guard lock(mutex_);
        result_.closed = ending.closed;
    }
    // From here the first cause found is the one reported, and an incomplete job comes first,
    // since trouble in its ending would say less.
    if (!complete)
        return end(false,
                   WhyEnded(final) + (settings_.job.checksumOnly
                                          ? ""
                                          : "; " + DescribeLeftDisc(device_, row().name, close)));
    if (!sourceChange.empty())
        return end(false, sourceChange);
    if (!kilnar::Succeeded(ending.freed))
        return end(false, "the cache buffers were not freed: " + StatusName(ending.freed));
    if (!ending.closeFailure.empty())
        return end(false, "closing the disc: " + ending.closeFailure);
    // A close that reported no error still fails the job when the disc did not end up as asked.
    if (!ending.closedDisc.asAsked)
        return end(false, ending.closedDisc.words);
    // The state is set before end, because a watcher may take the row as final once it has ended.
    // result_.verified stays unset on this path.
    if (!settings_.verify || settings_.job.checksumOnly) {
        setState("completed");
        return end(true, "");
    }
    // The disc is recorded and closed by now, but the verify that was asked for is missing, so the
    // job does not count as ok. Tested here because VerifyRecording is not handed the stop.
    if (stop.stop_requested())
        return end(false, "recorded, not verified: the tower was stopped");
    setState("verifying");
    const VerifyOutcome verified = VerifyRecording(device_, plan_);
    std::string noteFailure;
    const std::string burnVerify =
        burnRecord.empty()
            ? ""
            : NoteVerify(client_, burnRecord, verified, settings_.objectName, noteFailure);
    {
        // Stored before the outcome is judged, so a failed verify also shows in the result.
        std::lock_guard lock(mutex_);
        result_.verified = verified.ok;
        result_.burnVerify = burnVerify;
    }
    if (!verified.ok)
        return end(false, "verify: " + verified.failure);
    setState("verified");
    end(true, "");
}

} // namespace kilnar_cli
