// `kilnar record DEVICE SOURCE`: a whole recording job from the command line. The source's
// tracks become the job record; the job's file is named as the driver opens it, through the
// host's volumes.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "disc_closing.h"
#include "drive_queries.h"
#include "names.h"
#include "record_command.h"
#include "record_progress.h"
#include "session_at_once.h"
#include "status_record.h"

namespace kilnar_cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The job's threads end after its final status: at once on a quick drive, on a slow one only
// when its last commands (the flush after an abort) are done. The pool is freed once they have;
// meanwhile the driver refuses to free it with STATUS_UNSUCCESSFUL.
constexpr auto kFreeFirstRetry = std::chrono::milliseconds(20);
constexpr auto kFreeLongestRetry = std::chrono::milliseconds(500);
// When the command says that it waits.
constexpr auto kFreeWaitNotice = std::chrono::seconds(2);
// A drive that takes longer than any command may take is broken: the buffers stay held, and
// `kilnar cache DEVICE free` frees them later. A second Ctrl-C ends the wait before that.
constexpr auto kFreeWaitLimit = std::chrono::minutes(30);
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;

uint32_t Start(kilnar::Device& device, const JobRecord& record) {
    return std::visit(
        [&device](const auto& r) -> uint32_t {
            using Record = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Record, RECORD_DISC_REQUEST>)
                return device.recordDisc(r);
            else if constexpr (std::is_same_v<Record, RECORD_DISC_EX_REQUEST>)
                return device.recordDiscEx(r);
            else
                return device.recordDiscEx2(r);
        },
        record);
}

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

void PrintPlan(const RecordArgs& args, const SourcePlan& plan, const std::string& objectName,
               bool fitted) {
    std::cout << "Recording " << plan.file.string() << " (" << objectName << ") on " << args.device
              << " with the " << RequestKindName(args.job.kind) << " request\n";
    if (plan.pregap.blocks != 0)
        std::cout << fmt::format("  pre-gap: {} blocks of {} bytes at LBA {}{}\n",
                                 plan.pregap.blocks, plan.pregap.blockSize, FirstBlockOf(plan),
                                 fitted ? ", down to the disc's next writable address" : "");
    for (const auto& track : plan.tracks)
        std::cout << fmt::format("  track {:2}: {} blocks of {} bytes at LBA {}, file offset {}\n",
                                 track.number, track.blocks, track.blockSize, track.startLba,
                                 track.fileOffset);
}

// Frees the pool once the job's threads have let go of it, however long they take.
uint32_t FreeCache(kilnar::Device& device) {
    const auto started = Clock::now();
    auto retry = kFreeFirstRetry;
    bool told = false;
    uint32_t status = device.deallocateCache();
    while (status == kStatusUnsuccessful && Clock::now() - started < kFreeWaitLimit) {
        if (!told && Clock::now() - started >= kFreeWaitNotice) {
            std::cerr << "kilnar: waiting for the job's threads to end before freeing the cache "
                         "buffers (Ctrl-C again leaves them held)\n";
            told = true;
        }
        std::this_thread::sleep_for(retry);
        retry = std::min(retry * 2,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kFreeLongestRetry));
        status = device.deallocateCache();
    }
    return status;
}

struct Followed {
    RECORDING_STATUS status{};
    bool abortAsked = false;
    std::chrono::duration<double> elapsed{};
};

// Polls the status until the job has ended; the first stop asks for an abort.
Followed Follow(kilnar::Device& device, const SourcePlan& plan, bool showProgress,
                std::stop_token stop) {
    const double bytesPerBlock =
        plan.totalBlocks() == 0 ? 0.0 : double(plan.totalBytes()) / double(plan.totalBlocks());
    RecordProgress progress(plan.totalBlocks(), bytesPerBlock, isatty(STDOUT_FILENO) != 0);
    std::mutex mutex; // only for the wait between two polls
    std::condition_variable_any tick;
    Followed followed;
    const auto started = Clock::now();
    for (;;) {
        if (stop.stop_requested() && !followed.abortAsked) {
            RECORDING_STATUS before{};
            const uint32_t asked = device.recordingStatus(before, true);
            if (!kilnar::Succeeded(asked))
                throw kilnar::Error("the abort request failed: " + StatusName(asked));
            followed.abortAsked = true;
            progress.finish();
            std::cerr << "kilnar: abort requested; waiting for the job's final status\n";
        }
        const uint32_t polled = device.recordingStatus(followed.status);
        if (!kilnar::Succeeded(polled))
            throw kilnar::Error("the status request failed: " + StatusName(polled));
        followed.elapsed = Clock::now() - started;
        if (followed.status.recordingStatus != RECSTAT_IN_PROCESS)
            break;
        if (showProgress)
            progress.show(followed.status, followed.elapsed);
        std::unique_lock lock(mutex);
        // Once the abort is asked for, the stop no longer cuts the wait short.
        if (followed.abortAsked)
            (void)tick.wait_for(lock, kPollInterval, [] { return false; });
        else
            (void)tick.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
    progress.finish();
    return followed;
}

int Record(kilnar::Client& client, const RecordArgs& args, std::stop_token stop, double timeScale) {
    const auto speed = args.speed.empty() ? std::nullopt : ParseSpeed(args.speed);
    if (!args.speed.empty() && !speed) {
        std::cerr << "kilnar: --speed \"" << args.speed << "\" is no speed (8x, or kB/s)\n";
        return kExitUsage;
    }
    SourcePlan plan = PlanSource(args.source, args.tracksFile);
    ApplyPregap(plan, args.pregap);
    const std::string objectName = ObjectNameFor(plan.file, client.volumes());

    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    // What is in the drive decides how the recording starts and ends.
    const auto profile = CurrentProfile(device);
    std::string discFailure;
    const auto disc = ReadDiscState(device, discFailure);
    if (disc && disc->status == DiscStatus::Complete && !args.job.checksumOnly) {
        std::cerr << "kilnar: the disc in " << args.device
                  << " is complete (closed): nothing can be recorded on it\n";
        return kExitFailed;
    }
    // A blank CD is writable from LBA -150, before an image's first block: unless the command
    // line lays the pre-gap out itself, the job writes the blocks in between as pre-gap. On an
    // appendable disc the recording becomes a new session at the next writable address.
    bool fitted = false;
    bool appended = false;
    if (!args.pregap.any())
        if (const auto nextWritable = NextWritableAddress(device)) {
            fitted = FitToNextWritable(plan, *nextWritable);
            if (!fitted && disc && disc->status == DiscStatus::Appendable)
                appended = MoveToNextWritable(plan, *nextWritable);
        }
    // A new session's tracks (and its cue sheet's entries) go on from the disc's last track.
    if (disc && disc->status == DiscStatus::Appendable && !disc->tracks.empty())
        NumberTracksFrom(plan, disc->tracks.back().number + 1);
    const JobRecord record = BuildJobRecord(plan, objectName, args.job);
    if (!args.json)
        PrintPlan(args, plan, objectName, fitted);
    // A CD job of mixed block sizes records session at once: the drive sizes each WRITE from
    // the cue sheet, as the driver changes block size between tracks without telling it.
    const SessionSetup session = PrepareSession(device, plan);
    if (!session.failure.empty()) {
        std::cerr << "kilnar: session at once on " << args.device << ": " << session.failure
                  << "\n";
        return kExitFailed;
    }
    if (session.sessionAtOnce && !args.json)
        std::cout << "  session at once: write parameters and cue sheet sent\n";
    if (appended && !args.json)
        std::cout << "  appended as session " << disc->sessions + 1
                  << " at the disc's next writable address\n";
    uint32_t speedKilobytes = 0;
    std::optional<uint32_t> driveSpeed;
    if (speed) {
        const std::string failure = !profile
                                        ? "the drive does not say which medium it holds"
                                        : SetWriteSpeed(device, *profile, *speed, speedKilobytes);
        if (!failure.empty()) {
            std::cerr << "kilnar: write speed on " << args.device << ": " << failure << "\n";
            return kExitFailed;
        }
        // What the drive now says it writes at: a drive may round to a speed it has.
        driveSpeed = ReadWriteSpeeds(device, *profile).current;
        if (!args.json)
            std::cout << fmt::format(
                "  write speed: {} kB/s asked for, the drive reports {}\n", speedKilobytes,
                driveSpeed ? std::to_string(*driveSpeed) + " kB/s" : std::string("nothing"));
    }
    uint32_t held = 0;
    const uint32_t allocated = device.allocateCache(args.buffers, held);
    if (!kilnar::Succeeded(allocated)) {
        ReportFailure("cache alloc on " + args.device, allocated);
        return kExitFailed;
    }
    const uint32_t started = Start(device, record);
    if (!kilnar::Succeeded(started)) {
        ReportFailure(std::string("the ") + RequestKindName(args.job.kind) + " request on " +
                          args.device,
                      started, "the pool holds " + std::to_string(held) + " cache buffers");
        (void)FreeCache(device);
        return kExitFailed;
    }
    if (args.noWait) {
        if (args.json)
            std::cout << nlohmann::json{{"device", args.device},
                                        {"objectName", objectName},
                                        {"request", RequestKindName(args.job.kind)},
                                        {"cacheBuffers", held},
                                        {"started", true}}
                             .dump(2)
                      << "\n";
        else
            std::cout << "Job started with " << held
                      << " cache buffers; follow it with `kilnar status " << args.device
                      << " --watch`, free the buffers with `kilnar cache " << args.device
                      << " free` once it has ended; the disc is left open\n";
        return kExitOk;
    }

    const Followed followed = Follow(device, plan, !args.json, stop);
    const RECORDING_STATUS& final = followed.status;
    const bool complete = final.recordingStatus == RECSTAT_COMPLETE;
    // The last packet ends the job without adding to the count, so a finished job shows all.
    const uint64_t written = complete ? plan.totalBlocks() : final.blocksWritten;
    const double bytesPerBlock =
        plan.totalBlocks() == 0 ? 0.0 : double(plan.totalBytes()) / double(plan.totalBlocks());
    const double bytes = double(written) * bytesPerBlock;
    const double seconds = followed.elapsed.count();
    const double rate = seconds > 0 ? bytes / seconds : 0.0;
    const uint32_t freed = FreeCache(device);
    // The job leaves its track open; the disc is closed as asked once everything is burnt.
    std::string closeFailure;
    bool closed = false;
    bool ejected = false;
    if (complete && !args.job.checksumOnly) {
        CloseOptions options;
        options.multiSession = args.multiSession;
        options.progress = !args.json;
        options.timeScale = timeScale;
        closeFailure = profile ? CloseRecording(device, *profile, options)
                               : "the drive does not say which medium it holds";
        closed = closeFailure.empty();
        if (closed && args.eject) {
            const std::string ejectFailure = EjectDisc(device);
            ejected = ejectFailure.empty();
            if (!ejected)
                std::cerr << "kilnar: " << args.device << ": " << ejectFailure << "\n";
        }
    }
    (void)device.close();

    const std::string name = RecordingStatusName(final.recordingStatus);
    if (args.json) {
        nlohmann::json out = {{"device", args.device},
                              {"source", args.source},
                              {"file", plan.file.string()},
                              {"objectName", objectName},
                              {"request", RequestKindName(args.job.kind)},
                              {"tracks", TracksJson(plan)},
                              {"pregapBlocks", plan.pregap.blocks},
                              {"pregapStartLba", int32_t(plan.pregap.startLba)},
                              {"sessionAtOnce", session.sessionAtOnce},
                              {"totalBlocks", plan.totalBlocks()},
                              {"blocksWritten", written},
                              {"cacheBuffers", held},
                              {"abortRequested", followed.abortAsked},
                              {"seconds", seconds},
                              {"megabytesPerSecond", rate / 1e6},
                              {"recordingStatus", name},
                              {"ok", complete},
                              {"cacheFreed", kilnar::Succeeded(freed)},
                              {"appended", appended},
                              {"closed", closed},
                              {"multiSession", args.multiSession},
                              {"ejected", ejected},
                              {"status", StatusJson(final)}};
        if (!closeFailure.empty())
            out["closeFailure"] = closeFailure;
        if (speedKilobytes != 0)
            out["writeSpeed"] = {{"asked", speedKilobytes}, {"drive", driveSpeed.value_or(0)}};
        if (args.job.checksumOnly && complete)
            out["checksum"] = final.queueCapacity;
        std::cout << out.dump(2) << "\n";
    } else {
        std::cout << "recordingStatus "
                  << (name.empty() ? std::to_string(final.recordingStatus) : name) << "\n";
        if (complete) {
            std::cout << fmt::format("Recorded {} blocks ({:.1f} MB) in {:.2f} s: {:.1f} MB/s\n",
                                     written, bytes / 1e6, seconds, rate / 1e6);
            if (args.job.checksumOnly)
                std::cout << fmt::format("checksum-only job: nothing written; checksum 0x{:08X}\n",
                                         final.queueCapacity);
            else if (closed)
                std::cout << (args.multiSession ? "Session closed; the disc stays appendable\n"
                                                : "Disc closed\n")
                          << (ejected ? "Tray opened\n" : "");
        } else {
            std::cout << fmt::format("The job ended after {} of {} blocks; its status record:\n",
                                     written, plan.totalBlocks());
            PrintStatus(final);
        }
    }
    if (!kilnar::Succeeded(freed))
        ReportFailure("cache free on " + args.device, freed,
                      "the job's threads did not let go of the pool");
    if (!closeFailure.empty())
        std::cerr << "kilnar: closing the disc in " << args.device << ": " << closeFailure << "\n";
    const bool closedAsAsked = closed || args.job.checksumOnly;
    return complete && kilnar::Succeeded(freed) && closedAsAsked ? kExitOk : kExitFailed;
}

} // namespace

int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop) {
    return RecordCommand(client, args, stop, 1.0);
}

int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop,
                  double timeScale) {
    try {
        return Record(client, args, stop, timeScale);
    } catch (const PlanError& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
        return kExitFailed;
    }
}

} // namespace kilnar_cli
