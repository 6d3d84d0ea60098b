#include "disc_closing.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "drive_queries.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kLongestPoll = std::chrono::milliseconds(500);
constexpr auto kProgressEvery = std::chrono::seconds(2);
// Closing can take minutes on a real drive; each command waits that long before it counts as lost.
constexpr uint16_t kCloseTimeoutSeconds = 900;

constexpr uint8_t kCloseTrack = 0b001;
constexpr uint8_t kCloseSession = 0b010;
constexpr uint8_t kFinalize = 0b110;
constexpr uint8_t kImmediate = 0x01;

bool IsNotReadyYet(const DecodedSense& s) {
    // Becoming ready, long write in progress (07: the drive says so; 08: after an immediate).
    return s.key == 0x02 && s.asc == 0x04 && (s.ascq == 0x01 || s.ascq == 0x07 || s.ascq == 0x08);
}
bool IsUnitAttention(const DecodedSense& s) {
    return s.key == 0x06;
}

// Sends `cdb`; a drive still busy with the step before answers not-ready, and is waited for.
kilnar::ScsiResult SendWhenReady(kilnar::Device& device, std::span<const uint8_t> cdb,
                                 std::span<uint8_t> data, bool dataOut, const CloseOptions& options,
                                 const char* what, std::string& failure) {
    for (int attempt = 0;; ++attempt) {
        const auto result = device.scsi(cdb, data, dataOut, kCloseTimeoutSeconds);
        const auto sense = DecodeSense(result.sense);
        const bool retry = !result.good() && sense &&
                           (IsNotReadyYet(*sense) || (IsUnitAttention(*sense) && attempt == 0));
        if (!retry || attempt >= 2)
            return result;
        failure = WaitUntilReady(device, options, what);
        if (!failure.empty())
            return result;
    }
}

// The multi-session field of the write-parameters page: 11b for a next session, 00b for none.
std::string SelectMultiSession(kilnar::Device& device, bool multi, const CloseOptions& options) {
    std::vector<uint8_t> page(255);
    const uint8_t sense[10] = {0x5A, 0, 0x05, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    std::string failure;
    const auto sensed = SendWhenReady(device, sense, page, false, options, "MODE SENSE", failure);
    if (!sensed.good())
        return failure.empty() ? CommandFailure("MODE SENSE of the write-parameters page", sensed)
                               : failure;
    constexpr size_t kHeader = 8;
    if (sensed.dataLength < kHeader + 4 || (page[kHeader] & 0x3F) != 0x05)
        return "MODE SENSE of the write-parameters page: no such page in the answer";
    const size_t length = std::min<size_t>(sensed.dataLength, kHeader + 2 + page[kHeader + 1]);
    page.resize(length);
    page[0] = page[1] = 0; // the mode data length is reserved in MODE SELECT
    page[kHeader] &= 0x3F; // the PS bit too
    page[kHeader + 3] = uint8_t((page[kHeader + 3] & 0x3F) | (multi ? 0xC0 : 0x00));
    const uint8_t select[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
    const auto selected =
        SendWhenReady(device, select, page, true, options, "MODE SELECT", failure);
    if (!selected.good())
        return failure.empty() ? CommandFailure("MODE SELECT of the multi-session field", selected)
                               : failure;
    return {};
}

std::string Close(kilnar::Device& device, uint8_t function, uint32_t track,
                  const CloseOptions& options, const char* what) {
    const uint8_t cdb[10] = {0x5B,           kImmediate, function, 0, uint8_t(track >> 8),
                             uint8_t(track), 0,          0,        0, 0};
    std::string failure;
    const auto result = SendWhenReady(device, cdb, {}, false, options, what, failure);
    if (!result.good())
        return failure.empty() ? CommandFailure(what, result) : failure;
    // With the immediate bit the drive answers at once and works on: wait for it.
    return WaitUntilReady(device, options, what);
}

} // namespace

namespace {

// The line that tells of a drive's long work on stderr: on a terminal one line redrawn in place
// as the seconds pass; elsewhere a line when the work takes long and one at its end.
class WorkLine {
public:
    WorkLine(const char* what, bool shown)
        : what_(what), shown_(shown), terminal_(isatty(STDERR_FILENO) != 0) {}
    ~WorkLine() {
        if (begun_ && terminal_)
            std::cerr << "\n";
    }
    WorkLine(const WorkLine&) = delete;
    WorkLine& operator=(const WorkLine&) = delete;

    void working(int64_t seconds) {
        if (!shown_)
            return;
        if (terminal_)
            std::cerr << fmt::format("\rkilnar: {}: the drive is still working ({} s)\033[K", what_,
                                     seconds)
                      << std::flush;
        else if (!begun_)
            std::cerr << fmt::format("kilnar: {}: the drive is still working\n", what_);
        begun_ = true;
    }
    void done(int64_t seconds) {
        if (!begun_)
            return;
        std::cerr << fmt::format("{}kilnar: {}: done after {} s{}\n", terminal_ ? "\r" : "", what_,
                                 seconds, terminal_ ? "\033[K" : "");
        begun_ = false;
    }

private:
    const char* what_;
    bool shown_;
    bool terminal_;
    bool begun_ = false;
};

// A span of the drive's time as this machine's.
Clock::duration Scaled(Seconds span, double timeScale) {
    return std::chrono::duration_cast<Clock::duration>(span * timeScale);
}

} // namespace

std::string WaitUntilReady(kilnar::Device& device, const CloseOptions& options, const char* what) {
    const double scale = options.timeScale > 0 ? options.timeScale : 1.0;
    const auto limit = Scaled(options.limit, scale);
    const auto started = Clock::now();
    auto lastShown = started;
    auto interval = kPollInterval;
    bool attentionSeen = false;
    // In the drive's seconds, as the messages give them.
    const auto driveSeconds = [scale](Clock::duration span) {
        return int64_t(std::chrono::duration_cast<Seconds>(span).count() / scale);
    };
    WorkLine line(what, options.progress);
    for (;;) {
        const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
        const auto result = device.scsi(tur, {}, false);
        if (result.good()) {
            line.done(driveSeconds(Clock::now() - started));
            return {};
        }
        const auto sense = DecodeSense(result.sense);
        const bool attention = sense && IsUnitAttention(*sense) && !attentionSeen;
        if (!sense || !(IsNotReadyYet(*sense) || attention))
            return CommandFailure("TEST UNIT READY", result);
        if (attention) {
            attentionSeen = true; // reported once; a second one is not the drive working
            continue;
        }
        const auto now = Clock::now();
        if (now - started >= limit)
            return fmt::format("{}: the drive was still busy after {} s ({})", what,
                               options.limit.count(), SenseSummary(*sense));
        if (now - lastShown >= Scaled(kProgressEvery, scale)) {
            line.working(driveSeconds(now - started));
            lastShown = now;
        }
        // At least a millisecond between two polls, however fast the drive's time runs.
        const Clock::duration pause = std::min(Scaled(interval, scale), limit - (now - started));
        std::this_thread::sleep_for(std::max<Clock::duration>(pause, std::chrono::milliseconds(1)));
        interval = std::min(interval * 2,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPoll));
    }
}

std::string CloseRecording(kilnar::Device& device, uint16_t profile, const CloseOptions& options) {
    // The flush of the job's last WRITEs may still be burning.
    if (auto failure = WaitUntilReady(device, options, "closing"); !failure.empty())
        return failure;
    std::string failure;
    const auto state = ReadDiscState(device, failure);
    if (!state)
        return failure;
    if (state->status == DiscStatus::Complete)
        return "the disc is complete already: nothing to close";
    // A unit that reports a blank disc after the job wrote to it does not track what was
    // recorded (tgtd does not): the close goes to it all the same, for the track it names.
    const bool untracked = state->status == DiscStatus::Blank;
    const bool cd = IsCdProfile(profile);
    // DVD+R (DL) and BD-R finalize with a close function of their own; CD and DVD-R/RW close
    // a session as the write-parameters page says.
    const bool ownFinalize =
        profile == kProfileDvdPlusR || profile == kProfileDvdPlusRDl || profile == kProfileBdR;
    if (!ownFinalize) {
        if (auto selected = SelectMultiSession(device, options.multiSession, options);
            !selected.empty())
            return selected;
    }
    // The track the job left open, if it did: the last one on the disc.
    const bool trackOpen = untracked || (!state->tracks.empty() && state->tracks.back().open);
    if (!cd && trackOpen) {
        const uint32_t track =
            untracked ? std::max<uint32_t>(state->lastTrack, 1) : state->tracks.back().number;
        if (auto closed = Close(device, kCloseTrack, track, options, "CLOSE TRACK");
            !closed.empty())
            return closed;
    }
    const bool finalize = ownFinalize && !options.multiSession;
    return Close(device, finalize ? kFinalize : kCloseSession, 0, options,
                 finalize ? "CLOSE SESSION (finalize)" : "CLOSE SESSION");
}

ClosedDisc DescribeClosedDisc(kilnar::Device& device, bool multiSession) {
    std::string failure;
    const auto state = ReadDiscState(device, failure);
    if (!state)
        return {true, "Closed; the drive's report of the disc cannot be read (" + failure + ")"};
    switch (state->status) {
    case DiscStatus::Complete:
        if (!multiSession)
            return {true, "Disc closed"};
        return {false, "Session closed, but the drive reports the disc complete: it takes no "
                       "further session (--multi asked to leave it appendable)"};
    case DiscStatus::Appendable: {
        const std::string where =
            state->nextWritable
                ? fmt::format(" (the next session starts at LBA {})", *state->nextWritable)
                : std::string();
        if (multiSession)
            return {true, "Session closed; the disc stays appendable" + where};
        return {false, "Session closed, but the drive reports the disc still appendable" + where +
                           ": it was not finalized"};
    }
    case DiscStatus::Blank:
    default:
        // A unit that does not track what it records (tgtd before its first close).
        return {true, std::string(multiSession ? "Session closed" : "Disc closed") +
                          " as the drive was told; it reports the disc blank, so what it "
                          "recorded cannot be read back from its report"};
    }
}

std::string DescribeLeftDisc(kilnar::Device& device, const std::string& name,
                             const CloseOptions& wait) {
    CloseOptions quiet = wait;
    quiet.progress = false;
    (void)WaitUntilReady(device, quiet, "after the job");
    std::string failure;
    const auto state = ReadDiscState(device, failure);
    if (!state)
        return "the state of the disc in " + name + " cannot be read (" + failure + ")";
    if (state->tracks.empty())
        return "nothing reached the disc in " + name + ": it is still " +
               DiscStatusName(state->status);
    const TrackInfo& last = state->tracks.back();
    // An open track's size is what it may still grow to: what it holds ends at its next
    // writable address.
    const int64_t recorded = last.nextWritable ? *last.nextWritable - last.start : last.size;
    if (last.open)
        return fmt::format("the disc in {0} holds an open track: track {1} of session {2}, {3} "
                           "blocks from LBA {4}, not closed; `kilnar close {0}` closes it as it "
                           "is, so that what was written reads back (with --multi the disc stays "
                           "appendable); no other job records on it until then",
                           name, last.number, last.session, recorded, last.start);
    return fmt::format("the disc in {} is {} with {} track{}", name, DiscStatusName(state->status),
                       state->tracks.size(), state->tracks.size() == 1 ? "" : "s");
}

std::string EjectDisc(kilnar::Device& device) {
    constexpr uint8_t kLoadEject = 0x02;
    const uint8_t cdb[6] = {0x1B, 0, 0, 0, kLoadEject, 0};
    const auto result = device.scsi(cdb, {}, false);
    return result.good() ? std::string() : CommandFailure("START STOP UNIT (eject)", result);
}

} // namespace kilnar_cli
