#include "recording_job.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "names.h"

namespace kilnar_cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kShortestPoll = std::chrono::milliseconds(2);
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

const char* KindOf(const JobRecord& record) {
    return std::visit(
        [](const auto& r) -> const char* {
            using Record = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Record, RECORD_DISC_REQUEST>)
                return RequestKindName(RequestKind::Disc);
            else if constexpr (std::is_same_v<Record, RECORD_DISC_EX_REQUEST>)
                return RequestKindName(RequestKind::Ex);
            else
                return RequestKindName(RequestKind::Ex2);
        },
        record);
}

std::string Failed(const std::string& what, uint32_t status) {
    const std::string name = StatusName(status);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", status);
    return what + ": " + hex + (name.empty() ? "" : " (" + name + ")");
}

// Until the next poll: the usual interval, or the time the blocks left take at the rate seen
// since the last poll when that is shorter, so that a quick job's end is learnt at once and not
// most of an interval later (it is most of the time a short recording takes).
Clock::duration UntilNextPoll(uint64_t totalBlocks, uint64_t written, uint64_t writtenBefore,
                              Clock::duration since) {
    if (totalBlocks == 0 || written <= writtenBefore || written >= totalBlocks)
        return written >= totalBlocks && totalBlocks != 0 ? kShortestPoll : kPollInterval;
    const double perBlock =
        std::chrono::duration<double>(since).count() / double(written - writtenBefore);
    const auto left = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(perBlock * double(totalBlocks - written)));
    return std::clamp<Clock::duration>(left, kShortestPoll, kPollInterval);
}

} // namespace

PlannedJob PlanOnDrive(kilnar::Device& device, const std::string& name, SourcePlan& plan,
                       const std::string& objectName, const JobOptions& job, bool pregapGiven,
                       const MediumOptions& medium, const std::optional<SpeedRequest>& speed,
                       std::string& failure) {
    PlannedJob planned;
    // A checksum-only job writes nothing: the disc does not matter to it.
    if (!job.checksumOnly) {
        failure = CheckDiscPresent(device, name, medium.timeScale);
        if (!failure.empty())
            return planned;
    }
    // What is in the drive decides how the recording starts and ends.
    planned.profile = CurrentProfile(device);
    std::string discFailure;
    planned.disc = ReadDiscState(device, discFailure);
    if (!job.checksumOnly) {
        planned.inPlace = PlanInPlace(device, name, planned.profile, planned.disc, plan, failure);
        if (!failure.empty())
            return planned;
    }
    // A blank CD is writable from LBA -150, before an image's first block: unless the command
    // line lays the pre-gap out itself, the job writes the blocks in between as pre-gap. On an
    // appendable disc the recording becomes a new session at the next writable address.
    if (!pregapGiven)
        if (const auto nextWritable = NextWritableAddress(device)) {
            planned.fitted = FitToNextWritable(plan, *nextWritable);
            if (!planned.fitted && planned.disc && planned.disc->status == DiscStatus::Appendable)
                planned.appended = MoveToNextWritable(plan, *nextWritable);
        }
    // A new session's tracks (and its cue sheet's entries) go on from the disc's last track.
    if (planned.disc && planned.disc->status == DiscStatus::Appendable &&
        !planned.disc->tracks.empty())
        NumberTracksFrom(plan, planned.disc->tracks.back().number + 1);
    planned.writes = !job.checksumOnly;
    if (planned.writes) {
        planned.medium = CheckRoom(device, name, planned.profile, planned.disc, plan, medium);
        if (!planned.medium.refusal.empty()) {
            failure = planned.medium.refusal;
            return planned;
        }
        if (planned.profile) {
            planned.speed = ChooseWriteSpeed(ReadWriteSpeeds(device, *planned.profile),
                                             *planned.profile, speed, name);
            if (!planned.speed.refusal.empty()) {
                failure = planned.speed.refusal;
                return planned;
            }
        } else if (speed) {
            failure = "--speed cannot be set on " + name +
                      ": the drive does not say which medium it holds; nothing was recorded";
            return planned;
        }
    }
    planned.record = BuildJobRecord(plan, objectName, job);
    return planned;
}

DriveSetup SetUpDrive(kilnar::Device& device, const PlannedJob& job, const SourcePlan& plan,
                      bool nextSessionAllowed) {
    DriveSetup setup;
    // A CD job of mixed block sizes records session at once: the drive sizes each WRITE from
    // the cue sheet, as the driver changes block size between tracks without telling it. Any
    // other job selects its own write parameters too: the drive keeps the last program's.
    const SessionSetup session = PrepareSession(device, plan, nextSessionAllowed);
    if (!session.failure.empty()) {
        setup.failure = "write parameters on " + device.name() + ": " + session.failure;
        return setup;
    }
    setup.sessionAtOnce = session.sessionAtOnce;
    setup.speed = job.speed;
    if (!job.writes) {
        setup.speedNote = "nothing is written: no speed set";
        return setup;
    }
    if (!job.profile) {
        setup.speedNote = "the drive does not say which medium it holds: no speed set";
        return setup;
    }
    // Each job sets its own speed: whatever an earlier job set stays on the drive otherwise.
    const bool cdFastest = setup.speed.fastest && IsCdProfile(*job.profile);
    if (setup.speed.chosen != 0 || cdFastest) {
        const std::string failure =
            SetWriteSpeed(device, *job.profile, setup.speed.chosen, setup.speed.fastest);
        setup.speedSet = failure.empty();
        if (!failure.empty() && setup.speed.asked != 0) {
            setup.failure = "write speed on " + device.name() + ": " + failure;
            return setup;
        }
        if (!failure.empty())
            setup.speedNote = "the drive did not take its fastest speed (" + failure +
                              "): it writes at the speed it has";
    } else {
        setup.speedNote = "the drive lists no write speeds: it writes at the speed it has";
    }
    // What the drive now says it writes at: a drive may round to a speed it has.
    setup.driveSpeed = ReadWriteSpeeds(device, *job.profile).current;
    return setup;
}

std::string StartJob(kilnar::Device& device, const JobRecord& record, uint32_t buffers,
                     uint32_t& held, uint32_t& status) {
    held = 0;
    status = device.allocateCache(buffers, held);
    if (!kilnar::Succeeded(status))
        return Failed("cache alloc on " + device.name(), status);
    status = Start(device, record);
    if (!kilnar::Succeeded(status)) {
        (void)FreeCache(device);
        return Failed(std::string("the ") + KindOf(record) + " request on " + device.name(),
                      status) +
               ": the pool holds " + std::to_string(held) + " cache buffers";
    }
    return {};
}

void WaitForReader(kilnar::Device& device) {
    // The reader opens the source before anything else; a minute is far beyond that.
    constexpr auto kLongest = std::chrono::minutes(1);
    const auto started = Clock::now();
    while (Clock::now() - started < kLongest) {
        RECORDING_STATUS status{};
        if (!kilnar::Succeeded(device.recordingStatus(status)) || status.bReaderActive ||
            status.recordingStatus != RECSTAT_IN_PROCESS)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Followed FollowJob(kilnar::Device& device, std::stop_token stop, const FollowCallbacks& callbacks,
                   uint64_t totalBlocks) {
    std::mutex mutex; // only for the wait between two polls
    std::condition_variable_any tick;
    Followed followed;
    const auto started = Clock::now();
    auto lastPoll = started;
    uint64_t writtenBefore = 0;
    for (;;) {
        if (stop.stop_requested() && !followed.abortAsked) {
            RECORDING_STATUS before{};
            const uint32_t asked = device.recordingStatus(before, true);
            if (!kilnar::Succeeded(asked))
                throw kilnar::Error("the abort request failed: " + StatusName(asked));
            followed.abortAsked = true;
            if (callbacks.aborting)
                callbacks.aborting();
        }
        const uint32_t polled = device.recordingStatus(followed.status);
        if (!kilnar::Succeeded(polled))
            throw kilnar::Error("the status request failed: " + StatusName(polled));
        followed.elapsed = Clock::now() - started;
        if (followed.status.recordingStatus != RECSTAT_IN_PROCESS)
            break;
        if (callbacks.progress)
            callbacks.progress(followed.status, followed.elapsed);
        const auto now = Clock::now();
        const uint64_t written = followed.status.blocksWritten;
        const auto wait = UntilNextPoll(totalBlocks, written, writtenBefore, now - lastPoll);
        lastPoll = now;
        writtenBefore = written;
        std::unique_lock lock(mutex);
        // Once the abort is asked for, the stop no longer cuts the wait short.
        if (followed.abortAsked)
            (void)tick.wait_for(lock, wait, [] { return false; });
        else
            (void)tick.wait_for(lock, stop, wait, [] { return false; });
    }
    return followed;
}

uint32_t FreeCache(kilnar::Device& device) {
    const auto started = Clock::now();
    auto retry = kFreeFirstRetry;
    bool told = false;
    uint32_t status = device.deallocateCache();
    while (status == kStatusUnsuccessful && Clock::now() - started < kFreeWaitLimit) {
        if (!told && Clock::now() - started >= kFreeWaitNotice) {
            std::cerr << "kilnar: " << device.name()
                      << ": waiting for the job's threads to end before freeing the cache "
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

Ending EndJob(kilnar::Device& device, const PlannedJob& job, bool complete, bool checksumOnly,
              const CloseOptions& close, bool eject) {
    Ending ending;
    ending.freed = FreeCache(device);
    // The job leaves its track open; the disc is closed as asked once everything is burnt.
    if (!complete || checksumOnly)
        return ending;
    ending.closeTried = true;
    if (job.inPlace.inPlace)
        ending.closeFailure = FinishInPlace(device, job.inPlace);
    else
        ending.closeFailure = job.profile ? CloseRecording(device, *job.profile, close)
                                          : "the drive does not say which medium it holds";
    ending.closed = ending.closeFailure.empty();
    if (ending.closed)
        ending.closedDisc = job.inPlace.inPlace ? ClosedDisc{true, InPlaceWords(job.inPlace)}
                                                : DescribeClosedDisc(device, close.multiSession);
    if (ending.closed && eject) {
        ending.ejectFailure = EjectDisc(device);
        ending.ejected = ending.ejectFailure.empty();
    }
    return ending;
}

void NoteClosing(kilnar::Client& client, const std::string& burnId, const CloseOptions& close,
                 const Ending& ending) {
    if (!ending.closeTried || burnId.empty())
        return;
    // A close the drive took but that left the disc otherwise than asked failed too.
    const std::string failure = !ending.closeFailure.empty() ? ending.closeFailure
                                : ending.closed && !ending.closedDisc.asAsked
                                    ? ending.closedDisc.words
                                    : std::string();
    const kilnar::ClosingNote note{close.multiSession ? "session" : "disc", failure};
    std::string why;
    if (const uint32_t noted = client.noteClosing(burnId, note, &why); !kilnar::Succeeded(noted))
        std::cerr << "kilnar: the closing is not noted in burn record " << burnId << ": "
                  << (why.empty() ? StatusName(noted) : why) << "\n";
}

} // namespace kilnar_cli
