// `kilnar top`: the tower's view for whatever jobs run on the host, whoever started them: a
// line per recorder this user may open, refreshed from the status request; `q` quits.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "burn_lookup.h"
#include "commands.h"
#include "drive_gauges.h"
#include "drive_queries.h"
#include "drive_rate.h"
#include "job_total.h"
#include "names.h"
#include "sense.h"
#include "terminal_mode.h"
#include "tower_view.h"

namespace kilnar_cli {
namespace {

// Also the longest a key press is waited for, because the wait for `q` is the pause between two
// pictures.
constexpr int kRefreshMilliseconds = 500;
// The status record counts blocks, not bytes: rates are shown for blocks of user data.
constexpr double kBytesPerBlock = 2048;

struct Watched {
    kilnar::Device device;
    GaugeReader gauges;
    TowerRow row;
    std::string name;     // as the host lists the recorder
    double timeScale = 1; // real seconds a second of the unit's own time lasts
    // Of the job in process, from when this view first saw it.
    std::optional<DriveRate> rate;
    std::chrono::steady_clock::time_point seenAt{};
    bool lookedUp = false; // the ended job's burn record was asked for its count
    std::optional<uint64_t> recordedTotal;
};

// Makes a state readable: RECSTAT_IN_PROCESS becomes "in process". A code without a name is shown
// as its number.
std::string StateName(uint32_t recordingStatus) {
    std::string name = RecordingStatusName(recordingStatus);
    if (name.empty())
        return std::to_string(recordingStatus);
    // Drops the eight characters of the prefix unchecked, so a non-empty name has to be at least
    // that long; substr throws on a shorter one.
    name = name.substr(std::string("RECSTAT_").size());
    // The cast matters: tolower is undefined for a negative char.
    for (char& c : name)
        c = c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Whether the drive says it is still writing (a close, a flush): TEST UNIT READY answers long
// write in progress.
bool StillWriting(kilnar::Device& device) {
    const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
    const auto result = device.scsi(tur, {}, false);
    const auto sense = DecodeSense(result.sense);
    return !result.good() && sense && sense->key == 0x02 && sense->asc == 0x04 &&
           (sense->ascq == 0x07 || sense->ascq == 0x08);
}

void Refresh(kilnar::Client& client, Watched& w) {
    RECORDING_STATUS status{};
    const uint32_t polled = w.device.recordingStatus(status);
    const auto now = std::chrono::steady_clock::now();
    if (!kilnar::Succeeded(polled)) {
        w.row.state = "unreadable";
        w.row.why = StatusName(polled);
        return;
    }
    const bool running = status.recordingStatus == RECSTAT_IN_PROCESS;
    w.row.state = StateName(status.recordingStatus);
    w.row.ended = !running;
    w.row.ok = status.recordingStatus == RECSTAT_COMPLETE || status.recordingStatus == 0;
    w.row.queueLevel = status.queueLevel;
    w.row.queueCapacity = status.queueCapacity;
    // A job that has left the record may still be closing its disc: the drive says so.
    if (!running && w.rate && StillWriting(w.device)) {
        w.row.state = "closing";
        w.row.ended = false;
    }
    const bool newJob = running && (!w.rate || status.blocksWritten < w.row.written);
    if (newJob) {
        w.rate.emplace();
        w.seenAt = now;
        w.row.total = JobTotalBlocks(client, w.name).value_or(0);
    }
    w.row.written = status.blocksWritten;
    // The driver's count leaves out a completed job's last packet; its burn record does not,
    // and is asked once per ended job.
    if (running) {
        w.lookedUp = false;
        w.recordedTotal.reset();
    } else if (status.recordingStatus == RECSTAT_COMPLETE) {
        if (!w.lookedUp)
            w.recordedTotal = LastJobBlocksWritten(client, w.name);
        w.lookedUp = true;
        if (w.recordedTotal)
            w.row.written = *w.recordedTotal;
    }
    if (!running) {
        w.row.megabytesPerSecond = 0;
        w.row.etaSeconds.reset();
        if (w.row.state != "closing")
            w.rate.reset();
        return;
    }
    const DriveGauges gauges = w.gauges.read(client, w.device);
    w.row.bufferPercent = gauges.bufferPercent;
    w.row.underruns = gauges.underruns;
    w.rate->add(now - w.seenAt, double(status.blocksWritten) * kBytesPerBlock,
                gauges.bufferedBytes ? std::optional(double(*gauges.bufferedBytes)) : std::nullopt);
    w.row.megabytesPerSecond = w.rate->bytesPerSecond().value_or(0.0) / 1e6;
    const std::optional<double> nominal =
        w.row.driveSpeed
            ? std::optional(double(*w.row.driveSpeed) * 1000 / std::max(w.timeScale, 1e-9))
            : std::nullopt;
    w.row.etaSeconds = w.row.total != 0
                           ? w.rate->secondsLeft(double(w.row.total) * kBytesPerBlock, nominal)
                           : std::nullopt;
}

// True when `q` was pressed (or the input ended a pipe that said it).
bool WaitForQuit(int milliseconds, bool& inputOpen) {
    // Doubles as the view's pause: it returns after the timeout, or earlier when input arrives, so
    // another key than `q` just brings the next refresh forward.
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (!inputOpen) {
        (void)poll(nullptr, 0, milliseconds);
        return false;
    }
    // Covers the timeout and an error such as an interrupting signal alike; the caller's loop then
    // checks its stop token.
    if (poll(&fd, 1, milliseconds) <= 0)
        return false;
    char keys[64];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof(keys));
    // Once input has ended, poll would report it readable at once each time and the view would
    // refresh without pause, so from here on the function only sleeps.
    if (n <= 0) {
        inputOpen = false; // nothing more comes; Ctrl-C ends the view
        return false;
    }
    for (ssize_t i = 0; i < n; ++i)
        if (keys[i] == 'q' || keys[i] == 'Q')
            return true;
    return false;
}

} // namespace

int TopCommand(kilnar::Client& client, std::stop_token stop) {
    std::vector<std::unique_ptr<Watched>> watched;
    const auto devices = client.devices();
    for (const auto& info : devices) {
        if (info.kind != "recorder" || info.state != "started")
            continue;
        const std::string name = info.target.empty() ? info.name : info.target;
        kilnar::Device device;
        (void)client.open(name, device);
        if (!device.isOpen())
            continue; // not this user's to see
        auto w = std::make_unique<Watched>(Watched{std::move(device),
                                                   GaugeReader(info.target),
                                                   TowerRow{},
                                                   name,
                                                   info.timeScale,
                                                   std::nullopt,
                                                   {},
                                                   false,
                                                   std::nullopt});
        w->row.name = name;
        if (const auto profile = CurrentProfile(w->device))
            w->row.driveSpeed = ReadWriteSpeeds(w->device, *profile).current;
        watched.push_back(std::move(w));
    }
    if (watched.empty()) {
        std::cerr << "kilnar: no recorder of the host is open to you\n";
        return kExitFailed;
    }
    if (const std::string note = RealTimeNoteOf(devices); !note.empty())
        std::cout << "kilnard: " << note << "\n";
    const KeysMode keys(STDIN_FILENO);
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    TowerView view(std::cout, terminal);
    bool inputOpen = true;
    std::vector<TowerRow> rows;
    while (!stop.stop_requested()) {
        rows.clear();
        for (auto& w : watched) {
            Refresh(client, *w);
            rows.push_back(w->row);
        }
        view.draw(rows);
        if (WaitForQuit(kRefreshMilliseconds, inputOpen))
            break;
    }
    view.finish(rows);
    return kExitOk;
}

} // namespace kilnar_cli
