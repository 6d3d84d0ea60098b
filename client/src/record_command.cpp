// `kilnar record DEVICE SOURCE`: a whole recording job from the command line. The source's
// tracks become the job record; the job's file is named as the driver opens it, through the
// host's volumes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admission_check.h"
#include "burn_lookup.h"
#include "commands.h"
#include "device_lookup.h"
#include "drive_gauges.h"
#include "error_texts.h"
#include "names.h"
#include "record_command.h"
#include "record_progress.h"
#include "recording_job.h"
#include "source_staging.h"
#include "source_stream.h"
#include "status_record.h"
#include "test_write.h"

namespace kilnar_cli {
namespace {

// The drive's buffer is read this often while a job runs.
constexpr auto kGaugeInterval = std::chrono::milliseconds(250);

namespace fs = std::filesystem;

// Starting from an explicit array makes a plan without tracks come out as [] and not as null.
nlohmann::json TracksJson(const SourcePlan& plan) {
    auto tracks = nlohmann::json::array();
    for (const auto& track : plan.tracks)
        tracks.push_back({{"number", track.number},
                          {"blockSize", track.blockSize},
                          {"startLba", track.startLba},
                          {"fileOffset", track.fileOffset},
                          {"blocks", track.blocks}});
    return tracks;
}

// Writes plain text to stdout, so Record calls it only without --json, where stdout must hold a
// single JSON document.
void PrintPlan(const RecordArgs& args, RequestKind kind, const SourcePlan& plan,
               const std::string& objectName, const PlannedJob& job) {
    std::cout << "Recording " << plan.file.string() << " (" << objectName << ") on " << args.device
              << " with the " << RequestKindName(kind) << " request\n";
    if (plan.pregap.blocks != 0)
        std::cout << fmt::format("  pre-gap: {} blocks of {} bytes at LBA {}{}\n",
                                 plan.pregap.blocks, plan.pregap.blockSize, FirstBlockOf(plan),
                                 job.fitted ? ", down to the disc's next writable address" : "");
    for (const auto& track : plan.tracks)
        std::cout << fmt::format("  track {:2}: {} blocks of {} bytes at LBA {}, file offset {}\n",
                                 track.number, track.blocks, track.blockSize, track.startLba,
                                 track.fileOffset);
    // The disc line depends on a known count of free blocks and is left out otherwise. A missing
    // profile is looked up as 0, and a disc whose state could not be had is simply called "disc".
    const DiscRoom& room = job.medium.room;
    if (room.freeBlocks)
        std::cout << fmt::format("  disc: {} {}, {} blocks free ({}); the job takes {}\n",
                                 ProfileName(job.profile.value_or(0)),
                                 job.disc ? DiscStatusName(job.disc->status) : "disc",
                                 *room.freeBlocks, room.freeFrom, room.neededBlocks);
}

// Nulls carry meaning here: "asked" is null when no speed was asked for, and "set" is null when
// the drive was given none. A speed that was set with 0 as the chosen value reads "fastest". So
// asked 0, chosen 0 and speedSet true give {"asked": null, "set": "fastest"}.
nlohmann::json SpeedJson(const DriveSetup& setup) {
    nlohmann::json out = {
        {"asked", setup.speed.asked != 0 ? nlohmann::json(setup.speed.asked) : nlohmann::json()},
        {"set", !setup.speedSet           ? nlohmann::json()
                : setup.speed.chosen != 0 ? nlohmann::json(setup.speed.chosen)
                                          : nlohmann::json("fastest")},
        {"drive", setup.driveSpeed ? nlohmann::json(*setup.driveSpeed) : nlohmann::json()}};
    if (!setup.speed.adjusted.empty())
        out["adjusted"] = setup.speed.adjusted;
    if (!setup.speedNote.empty())
        out["note"] = setup.speedNote;
    return out;
}

// What the drive did not tell (status, free blocks, next writable address) is left out as a key
// and not written as null, so a reader has to test for the key. Profile, needed blocks, recording
// unit and notes are present in every result.
nlohmann::json MediumJson(const PlannedJob& job) {
    const DiscRoom& room = job.medium.room;
    nlohmann::json out = {{"profile", ProfileName(job.profile.value_or(0))},
                          {"neededBlocks", room.neededBlocks},
                          {"recordingUnit", room.recordingUnit}};
    if (job.disc)
        out["status"] = DiscStatusName(job.disc->status);
    if (room.freeBlocks) {
        out["freeBlocks"] = *room.freeBlocks;
        out["freeFrom"] = room.freeFrom;
    }
    if (room.nextWritable)
        out["nextWritable"] = *room.nextWritable;
    out["notes"] = job.medium.notes;
    return out;
}

// The source on a cache drive: its volume registered there, and the drive's measured read rate
// weighed against the recorder's speed. Nullopt, after saying why, when the job must not start.
std::optional<Admission> AdmitThroughCacheDrive(kilnar::Client& client, const RecordArgs& args,
                                                const SourcePlan& plan,
                                                const std::string& objectName,
                                                const SpeedChoice& speed) {
    kilnar::Device cacheDrive;
    const uint32_t opened = client.open(args.cacheDrive, cacheDrive);
    // The handle decides whether the open worked; the status is passed on just to explain a
    // failure.
    if (!cacheDrive.isOpen()) {
        Report(OpenFailure(client, args.cacheDrive, opened, "cache drive"), args.json);
        return std::nullopt;
    }
    const char letter = VolumeLetterOf(objectName);
    // A letter of 0 means the object name lies on no volume, so there would be nothing to register
    // with the cache drive.
    if (letter == 0) {
        std::cerr << "kilnar: " << plan.file.string() << " lies under no volume of the host\n";
        return std::nullopt;
    }
    if (const std::string failure = RegisterCacheDrive(cacheDrive, letter); !failure.empty()) {
        std::cerr << "kilnar: " << failure << "\n";
        return std::nullopt;
    }
    // The source holds bare pointers to the caller's plan and to the local device; both outlive
    // CheckAdmission, which is the one call that gets them.
    AdmissionSource source;
    source.plan = &plan;
    source.cacheDrive = &cacheDrive;
    // The user may have named the cache drive by its target or by its name, so either one matches.
    // A drive that the list does not hold keeps the default time scale of AdmissionSource.
    for (const auto& device : client.devices())
        if (device.target == args.cacheDrive || device.name == args.cacheDrive)
            source.cacheDriveTimeScale = device.timeScale;
    const Admission admission = CheckAdmission(source, {DemandOf(args.device, speed)}, args.force);
    // Reported before the verdict is tested, so that a refused job also shows the figures it was
    // refused on.
    ReportAdmission(admission, args.json);
    if (!admission.admitted)
        return std::nullopt;
    return admission;
}

// After a test write: the page's bit cleared again, and the disc as blank as it was. A disc
// that is no longer blank was recorded for real.
void EndTestWrite(kilnar::Device& device, const std::string& name, Ending& ending) {
    // Cleared before the disc is looked at, so that the early return below cannot leave the drive
    // in test mode for the next job.
    const std::string cleared = SelectTestWrite(device, false);
    std::string failure;
    const auto state = ReadDiscState(device, failure);
    if (state && state->status != DiscStatus::Blank && ending.closed) {
        // Setting asAsked to false is what turns a completed job into a failed exit code in
        // Record, and its words go to stderr instead of the closing message.
        ending.closedDisc = {false, "the test write left the disc " +
                                        std::string(DiscStatusName(state->status)) +
                                        ": the drive recorded it for real"};
        return;
    }
    // An ending that closed nothing, as after a failed job, keeps its own words; the test write's
    // message is for a job that went all the way.
    if (ending.closed)
        ending.closedDisc = {true, "Test write done: the drive went through the recording, and "
                                   "the disc stays blank"};
    if (!cleared.empty())
        std::cerr << "kilnar: " << name << ": " << cleared << "\n";
}

// Runs the job in a fixed order: arguments, source plan, checks against the disc, drive setup,
// start, following, ending, report. What can be refused is refused as early as it can be known,
// before the drive is set up or written to. Bad arguments return kExitUsage, a failed step
// kExitFailed, and a job stopped by the user kExitInterrupted.
int Record(kilnar::Client& client, const RecordArgs& args, std::stop_token stop, double timeScale) {
    // ParseSpeed gives nullopt for malformed text, and so does a missing option, which is why the
    // next test looks at args.speed again. The same pattern serves --size below.
    const auto speed = args.speed.empty() ? std::nullopt : ParseSpeed(args.speed);
    if (!args.speed.empty() && !speed) {
        std::cerr << "kilnar: --speed \"" << args.speed << "\" is no speed (8x, or kB/s)\n";
        return kExitUsage;
    }
    // Reports in the asked format and yields the exit code, so that a failing step can end with a
    // single return.
    const auto fail = [&args](const Failure& failure) {
        Report(failure, args.json);
        return kExitFailed;
    };
    // A stream is spooled into a file the driver can read: at once without --size, after the
    // disc's check with it.
    const bool stream = IsStreamSource(args.source);
    const auto size = args.size.empty() ? std::nullopt : ParseSize(args.size);
    if (!args.size.empty() && (!size || !stream)) {
        std::cerr << "kilnar: --size \"" << args.size << "\" "
                  << (stream ? "is no size (bytes, or with K, M, G or s for 2048-byte blocks)"
                             : "goes only with SOURCE - or a FIFO: a file's size is its own")
                  << "\n";
        return kExitUsage;
    }
    if (stream && !args.tracksFile.empty()) {
        std::cerr << "kilnar: a stream records as an ISO image: --tracks goes with a file\n";
        return kExitUsage;
    }
    // For example, 4096 passes as two blocks, while 5000 leaves 904 bytes over and is refused. The
    // test stands before the spool is made, so the stream has not been touched yet.
    if (size && *size % 2048 != 0)
        return fail({fmt::format("--size {} is not a whole number of 2048-byte blocks: an ISO "
                                 "image records as 2048-byte blocks; nothing was read or recorded",
                                 *size),
                     std::nullopt});
    // Without a size, the length of the stream is known only once it has ended, so it has to be
    // read before a plan can be made. With one, the reading waits, and a disc that is refused
    // costs none of the stream.
    std::optional<SpooledStream> spool;
    if (stream) {
        spool.emplace(args.source, SpoolFolder(args.stageDir, client.volumes()), size);
        if (!size)
            spool->fill(stop);
    }
    SourcePlan plan = spool ? PlanIso(spool->path()) : PlanSource(args.source, args.tracksFile);
    // Done before staging and before the job is planned, since both work from the plan with its
    // pre-gap in place.
    ApplyPregap(plan, args.pregap);
    // The driver's reader opens the source as this user: a file this user cannot read would
    // only fail the job once it has begun. (A staged copy is read by this command first.)
    if (!NeedsStaging(plan))
        if (const std::string unreadable = SourceUnreadable(plan.file.string());
            !unreadable.empty())
            return fail({unreadable, std::nullopt});
    // Tracks in several files, after a WAVE header or at offsets the driver cannot address
    // are read from one staged copy, which goes once the driver has it open.
    StagedSource staged;
    if (NeedsStaging(plan)) {
        // Without --stage-dir the copy is made in the plan's own folder, which therefore has to be
        // writable and have room for it.
        staged = StageSource(plan, args.stageDir.empty() ? plan.folder : fs::path(args.stageDir));
        if (!args.json)
            std::cout << "Staged the tracks in " << staged.path().string()
                      << " for the job to read\n";
    }
    // Has to follow the staging: the name is made from plan.file, and the job reads the staged
    // copy when there is one.
    const std::string objectName = ObjectNameFor(plan.file, client.volumes());

    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen())
        return fail(OpenFailure(client, args.device, opened, "recorder"));
    // A running job answers every question about the disc with what it is writing now.
    if (RECORDING_STATUS running{}; kilnar::Succeeded(device.recordingStatus(running)) &&
                                    running.recordingStatus == RECSTAT_IN_PROCESS)
        return fail(BusyFailure(client, args.device));
    // A copy, because the cache drive case overrides the request kind that the user gave.
    JobOptions options = args.job;
    // Of the job requests only the disc request reads through a cache drive's lock.
    if (!args.cacheDrive.empty())
        options.kind = RequestKind::Disc;
    std::string failure;
    // The recorder's own clock, which a host may run faster than life.
    const auto listed = FindDevice(client.devices(), args.device);
    // The recorder's own scale goes before the host's, which serves only for a recorder that the
    // list does not hold. It reaches the planning, the bound on closing and the estimate of the
    // time left.
    const double driveScale = listed ? listed->timeScale : timeScale;
    // A checksum-only job writes nothing, so it needs no drive that can do a test write.
    if (args.dummy && !args.job.checksumOnly)
        if (failure = CheckTestWrite(device, args.device); !failure.empty())
            return fail({failure, std::nullopt});
    MediumOptions medium;
    medium.overburn = args.overburn;
    medium.multiSession = args.multiSession;
    if (spool)
        medium.sourceName = spool->name() + (size ? " (--size " + args.size + ")" : "");
    medium.timeScale = driveScale;
    // Errors come back through `failure`, and the job may be used only when that is empty. This is
    // the check of the disc that a sized stream waits for.
    const PlannedJob job = PlanOnDrive(device, args.device, plan, objectName, options,
                                       args.pregap.any(), medium, speed, failure);
    if (!failure.empty())
        return fail({failure, std::nullopt});
    // Weighed once the speed is settled, because the demand on the cache drive follows from
    // job.speed, and before the drive is set up, because the answer may be no.
    std::optional<Admission> admission;
    if (!args.cacheDrive.empty()) {
        admission = AdmitThroughCacheDrive(client, args, plan, objectName, job.speed);
        if (!admission)
            return kExitFailed;
    }
    // Notes go to stderr, so they can be shown with --json too without breaking the document on
    // stdout.
    for (const std::string& note : job.medium.notes)
        std::cerr << "kilnar: " << note << "\n";
    if (!args.json)
        PrintPlan(args, options.kind, plan, objectName, job);
    // The disc can take the stream's size: now the stream itself.
    if (spool && size)
        spool->fill(stop);
    // The drive is set up only after the whole source is on disk, so a stream that stays slow or
    // breaks off does not hold a drive already prepared for writing.
    const DriveSetup setup = SetUpDrive(device, job, plan, args.multiSession);
    if (!setup.failure.empty())
        return fail({setup.failure, std::nullopt});
    if (args.dummy) {
        // Follows SetUpDrive, which for session at once sends write parameters of its own, and
        // comes before StartJob, so that the job's first write already is a test.
        if (const std::string selected = SelectTestWrite(device, true); !selected.empty())
            return fail({"test write on " + args.device + ": " + selected, std::nullopt});
        if (!args.json)
            std::cout << "  test write: the drive goes through the recording, the disc stays "
                         "blank\n";
    }
    if (setup.sessionAtOnce && !args.json)
        std::cout << "  session at once: write parameters and cue sheet sent\n";
    // The disc's count leaves out the session about to be written: a disc with 2 sessions gets
    // this job as session 3. An appended job relies on job.disc being present.
    if (job.appended && !args.json)
        std::cout << "  appended as session " << job.disc->sessions + 1
                  << " at the disc's next writable address\n";
    if (!args.json)
        std::cout << "  write speed: "
                  << SpeedLine(setup.speed, setup.speedSet, setup.speedNote, setup.driveSpeed,
                               job.profile.value_or(0))
                  << "\n";
    uint32_t held = 0;
    uint32_t startStatus = 0;
    const auto jobStarted = std::chrono::steady_clock::now();
    // An empty text means that the job runs; `held` then has the number of cache buffers it got,
    // and `startStatus` tells a busy drive from other failures.
    if (const std::string startFailure =
            StartJob(device, job.record, args.buffers, held, startStatus);
        !startFailure.empty()) {
        constexpr uint32_t kStatusDeviceBusy = 0x80000011;
        if (startStatus == kStatusDeviceBusy) // another job began since the check
            return fail(BusyFailure(client, args.device));
        return fail({startFailure, startStatus});
    }
    if (staged.active()) {
        // Removing the copy earlier would leave the driver no file to open. Once it is open, the
        // name can go, since an unlinked file stays readable through the handle that holds it.
        WaitForReader(device);
        staged.remove();
    }
    if (spool) {
        WaitForReader(device);
        // Another user who may write into the folder could have put a file of theirs in the
        // copy's place before the driver opened it.
        const bool ours = spool->stillOurs();
        spool->staged().remove();
        if (!ours) {
            // The second argument asks for the abort. It goes before the freeing of the cache
            // because the job's threads hold on to the pool while they run. Both results are
            // dropped, as the command fails here either way.
            RECORDING_STATUS aborted{};
            (void)device.recordingStatus(aborted, true);
            (void)FreeCache(device);
            return fail({"the copy of the stream was replaced before the driver opened it: the "
                         "job was aborted",
                         std::nullopt});
        }
    }
    if (admission)
        NoteAdmission(client, args.device, *admission);
    // The record the closing is noted in: this job's, before any later one starts.
    std::string burnId;
    // A failed lookup leaves the id empty and does not stop the job, which is already running and
    // does not depend on its record.
    if (!kilnar::Succeeded(client.burnOf(args.device, burnId)))
        burnId.clear();
    // Returns with the job still running, so everything after FollowJob (closing, ejecting,
    // freeing the cache) is left to the user. Staged and spooled copies are already gone by now.
    // kExitOk here says that the job started, not that it succeeded.
    if (args.noWait) {
        if (args.json)
            std::cout << nlohmann::json{{"device", args.device},
                                        {"objectName", objectName},
                                        {"request", RequestKindName(options.kind)},
                                        {"cacheBuffers", held},
                                        {"started", true}}
                             .dump(2)
                      << "\n";
        else
            std::cout << "Job started with " << held
                      << " cache buffers; follow it with `kilnar status " << args.device
                      << " --watch`, free the buffers with `kilnar cache " << args.device
                      << " free` once it has ended; the disc is left open (`kilnar close "
                      << args.device << "` closes it)\n";
        return kExitOk;
    }

    // An average over the plan, as tracks may differ in block size: 1000 blocks of 2048 and 1000
    // of 2352 bytes give 2200. It turns the driver's block counts into bytes, so figures in the
    // middle of a mixed job are approximate. An empty plan gives 0 instead of a division by zero.
    const double bytesPerBlock =
        plan.totalBlocks() == 0 ? 0.0 : double(plan.totalBytes()) / double(plan.totalBlocks());
    // The drive's speed (in the drive's time, which a host may run faster than this machine's)
    // gives the time left until a rate is measured.
    const std::optional<uint32_t> driveSpeed =
        setup.driveSpeed ? setup.driveSpeed
                         : (job.speed.chosen != 0 ? std::optional(job.speed.chosen) : std::nullopt);
    // From kB/s of the drive's time to bytes per second of this machine's: 11080 kB/s at a scale
    // of 0.5 becomes 22,160,000. The lower bound keeps a scale of 0 from dividing by zero. With
    // neither a reported nor a chosen speed there is no nominal rate.
    const std::optional<double> nominal =
        driveSpeed ? std::optional(double(*driveSpeed) * 1000 / std::max(driveScale, 1e-9))
                   : std::nullopt;
    RecordProgress progress(plan.totalBlocks(), bytesPerBlock, isatty(STDOUT_FILENO) != 0, nominal);
    GaugeReader gauges(listed ? listed->target : "");
    // The default time point is the clock's epoch, far enough back that the first poll already
    // reads the gauges.
    auto lastGauges = std::chrono::steady_clock::time_point{};
    FollowCallbacks callbacks;
    // With --json the callback stays unset, so no progress line can mix with the document on
    // stdout.
    if (!args.json)
        callbacks.progress = [&](const RECORDING_STATUS& status,
                                 std::chrono::duration<double> elapsed) {
            // The drive's buffer is asked for less often than the job's status.
            std::optional<DriveGauges> read;
            if (const auto now = std::chrono::steady_clock::now();
                now - lastGauges >= kGaugeInterval) {
                read = gauges.read(client, device);
                lastGauges = now;
            }
            // On polls that skip the gauges both figures are empty. RecordProgress then keeps
            // showing the last percentage, while its rate is told that the buffered bytes are
            // unknown.
            const auto buffered = read && read->bufferedBytes
                                      ? std::optional(double(*read->bufferedBytes))
                                      : std::nullopt;
            progress.show(status, elapsed, buffered,
                          read ? read->bufferPercent : std::optional<uint32_t>());
        };
    callbacks.aborting = [&progress] {
        // Ends the line being redrawn first, or the message would be written onto the end of it.
        progress.finish();
        std::cerr << "kilnar: abort requested; waiting for the job's final status\n";
    };
    // Returns once the job has a final status. A stop request asks for an abort and goes on
    // waiting, because the drive and the cache cannot be dealt with while the job still runs.
    const Followed followed = FollowJob(device, stop, callbacks, plan.totalBlocks());
    progress.finish();
    const RECORDING_STATUS& final = followed.status;
    const bool complete = final.recordingStatus == RECSTAT_COMPLETE;
    // A source written while the job read it makes a disc of neither version: the job has
    // failed, and its disc is left as it is rather than closed as if it were good.
    const std::string sourceChange = complete ? SourceChangeOf(client, burnId) : std::string();
    // The driver's count leaves out the job's last packet, so a finished job shows all; a
    // checksum-only job reads and sums its blocks and writes none.
    const uint64_t done = complete ? plan.totalBlocks() : final.blocksWritten;
    const uint64_t written = args.job.checksumOnly ? 0 : done;
    // Counts from `done` and not from `written`, so that a checksum-only job still shows how much
    // it read and how fast.
    const double bytes = double(done) * bytesPerBlock;
    // From the job's start, which may lie before the first poll by the wait for its reader.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - jobStarted).count();
    const double rate = seconds > 0 ? bytes / seconds : 0.0;
    CloseOptions close;
    close.multiSession = args.multiSession;
    close.progress = !args.json;
    close.timeScale = driveScale;
    // Closing depends on the third argument: a failed job, or one whose source changed, is ended
    // without its disc being treated as good.
    Ending ending = EndJob(device, job, complete && sourceChange.empty(), args.job.checksumOnly,
                           close, args.eject);
    // Stands between EndJob and NoteClosing: it corrects the outcome that the first one produced,
    // and the second one notes the corrected version.
    if (args.dummy)
        EndTestWrite(device, args.device, ending);
    NoteClosing(client, burnId, close, ending);
    if (!ending.ejectFailure.empty())
        std::cerr << "kilnar: " << args.device << ": " << ending.ejectFailure << "\n";
    const uint32_t freed = ending.freed;
    const std::string& closeFailure = ending.closeFailure;
    const bool closed = ending.closed;
    const bool ejected = ending.ejected;
    // What a job that did not complete left on the disc, and how to go on.
    const std::string left =
        !complete && !args.job.checksumOnly ? DescribeLeftDisc(device, args.device, close) : "";
    (void)device.close();

    const std::string name = RecordingStatusName(final.recordingStatus);
    if (args.json) {
        // "ok" speaks of the recording and its source alone; the exit code also wants the cache
        // freed and the disc closed as asked, so the two can differ. The cast prints the pre-gap's
        // start as a signed address: 0xFFFFFF6A comes out as -150.
        nlohmann::json out = {{"device", args.device},
                              {"source", args.source},
                              {"file", plan.file.string()},
                              {"objectName", objectName},
                              {"request", RequestKindName(options.kind)},
                              {"tracks", TracksJson(plan)},
                              {"pregapBlocks", plan.pregap.blocks},
                              {"pregapStartLba", int32_t(plan.pregap.startLba)},
                              {"sessionAtOnce", setup.sessionAtOnce},
                              {"medium", MediumJson(job)},
                              {"totalBlocks", plan.totalBlocks()},
                              {"blocksWritten", written},
                              {"blocksChecksummed", args.job.checksumOnly ? done : 0},
                              {"cacheBuffers", held},
                              {"abortRequested", followed.abortAsked},
                              {"seconds", seconds},
                              {"megabytesPerSecond", rate / 1e6},
                              {"recordingStatus", name},
                              {"ok", complete && sourceChange.empty()},
                              {"sourceChanged", !sourceChange.empty()},
                              {"cacheFreed", kilnar::Succeeded(freed)},
                              {"appended", job.appended},
                              {"closed", closed},
                              {"closedAsAsked", closed && ending.closedDisc.asAsked},
                              {"multiSession", args.multiSession},
                              {"ejected", ejected},
                              {"status", StatusJson(final, written)}};
        if (!closeFailure.empty())
            out["closeFailure"] = closeFailure;
        if (!left.empty())
            out["discLeft"] = left;
        out["writeSpeed"] = SpeedJson(setup);
        // A finished checksum-only job returns its sum in the queueCapacity field of the status
        // record, which in a running job is the size of the queue.
        if (args.job.checksumOnly && complete)
            out["checksum"] = final.queueCapacity;
        std::cout << out.dump(2) << "\n";
    } else {
        // A status without a name is shown as its number, so that the line is not left blank.
        std::cout << "recordingStatus "
                  << (name.empty() ? std::to_string(final.recordingStatus) : name) << "\n";
        if (complete && args.job.checksumOnly) {
            std::cout << fmt::format("Checksummed {} blocks ({:.1f} MB) in {:.2f} s: nothing "
                                     "written; checksum 0x{:08X}\n",
                                     done, bytes / 1e6, seconds, final.queueCapacity);
        } else if (complete) {
            std::cout << fmt::format("Recorded {} blocks ({:.1f} MB) in {:.2f} s: {:.1f} MB/s\n",
                                     written, bytes / 1e6, seconds, rate / 1e6);
            // A disc that was closed, but not as asked, is left out here and described on stderr
            // further down.
            if (closed && ending.closedDisc.asAsked)
                std::cout << ending.closedDisc.words << "\n" << (ejected ? "Tray opened\n" : "");
        } else {
            std::cout << fmt::format("The job ended after {} of {} blocks: {}; its status "
                                     "record:\n",
                                     done, plan.totalBlocks(), JobEndWords(final));
            PrintStatus(final);
        }
    }
    // From here on the messages go to stderr in both output modes, since stdout may already hold
    // the finished JSON document.
    if (!sourceChange.empty())
        std::cerr << "kilnar: " << sourceChange << "; the disc in " << args.device
                  << " is left open\n";
    if (!kilnar::Succeeded(freed))
        ReportFailure("cache free on " + args.device, freed,
                      "the job's threads did not let go of the pool");
    if (!closeFailure.empty())
        std::cerr << "kilnar: closing the disc in " << args.device << ": " << closeFailure << "\n";
    if (closed && !ending.closedDisc.asAsked)
        std::cerr << "kilnar: " << args.device << ": " << ending.closedDisc.words << "\n";
    if (!left.empty())
        std::cerr << "kilnar: " << left << "\n";
    // An abort that came too late, after the job had completed, does not count as an interruption;
    // the job is then judged like any other.
    if (followed.abortAsked && stop.stop_requested() && !complete)
        return kExitInterrupted;
    // A checksum-only job has no disc to close, so it passes this condition without one. A
    // recorded disc that is not closed as asked fails the command even though its data was
    // written.
    const bool closedAsAsked = (closed && ending.closedDisc.asAsked) || args.job.checksumOnly;
    return complete && sourceChange.empty() && kilnar::Succeeded(freed) && closedAsAsked
               ? kExitOk
               : kExitFailed;
}

} // namespace

// Takes the host to run in real time; a recorder whose own scale is in the device list still uses
// that one.
int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop) {
    return RecordCommand(client, args, stop, 1.0);
}

int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop,
                  double timeScale) {
    // A PlanError thrown anywhere in Record becomes an ordinary reported failure. Other exceptions
    // pass on to the caller.
    try {
        return Record(client, args, stop, timeScale);
    } catch (const PlanError& error) {
        Report({error.what(), std::nullopt}, args.json);
        return kExitFailed;
    }
}

} // namespace kilnar_cli
