// `kilnar status` and `kilnar abort`: the recording job's status record, and the request that
// asks the job to stop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "burn_lookup.h"
#include "commands.h"
#include "device_lookup.h"
#include "drive_gauges.h"
#include "drive_rate.h"
#include "hex.h"
#include "job_total.h"
#include "names.h"
#include "record_progress.h"
#include "sense.h"
#include "status_record.h"

namespace kilnar_cli {
namespace {

// The pause between two queries with --watch; a stop cuts it short.
constexpr auto kWatchInterval = std::chrono::seconds(1);

std::string Hex8(uint8_t value) {
    return "0x" + ToHex(std::span(&value, 1));
}

// The status record counts blocks; rates are of blocks of user data.
constexpr double kBytesPerBlock = 2048;

// The "progress" object of a watched, running job. Its keys are present in every line, with null
// for what is not known yet, so a reader need not test for missing keys.
nlohmann::json ProgressJson(const RECORDING_STATUS& record, const std::optional<uint64_t>& total,
                            const DriveRate& rate) {
    nlohmann::json out = {{"blocksWritten", uint32_t(record.blocksWritten)}};
    out["totalBlocks"] = total ? nlohmann::json(*total) : nlohmann::json();
    // Null for a total of zero as well, which would otherwise be divided by. 4096 of 16384 blocks
    // give 25, and the cap holds the figure at 100 if the count passes the total.
    out["percent"] = total && *total != 0
                         ? nlohmann::json(std::min(100.0, 100.0 * record.blocksWritten / *total))
                         : nlohmann::json();
    const auto perSecond = rate.bytesPerSecond();
    out["bytesPerSecond"] = perSecond ? nlohmann::json(*perSecond) : nlohmann::json();
    // The rate works in bytes, so the total is converted: 16384 blocks are 33554432 bytes.
    const auto left =
        total ? rate.secondsLeft(double(*total) * kBytesPerBlock, std::nullopt) : std::nullopt;
    out["secondsLeft"] = left ? nlohmann::json(*left) : nlohmann::json();
    return out;
}

// "rec0: recording, 4096 of 16384 blocks (25%), 2.8 MB/s onto the disc, queue 58/60, ETA
// 00:09"
std::string WatchLine(const std::string& name, const RECORDING_STATUS& record,
                      const std::optional<uint64_t>& total, const DriveRate& rate) {
    std::string line = name + ": recording, " + std::to_string(record.blocksWritten);
    // Without a usable total the line gives the bare count, with no percentage.
    if (total && *total != 0)
        line += fmt::format(" of {} blocks ({:.0f}%)", *total,
                            std::min(100.0, 100.0 * record.blocksWritten / *total));
    else
        line += " blocks";
    // MB are decimal here: 2800000 bytes a second show as 2.8 MB/s.
    const auto perSecond = rate.bytesPerSecond();
    line += perSecond ? fmt::format(", {:.1f} MB/s onto the disc", *perSecond / 1e6)
                      : std::string(", rate not known yet");
    line +=
        fmt::format(", queue {}/{}", uint32_t(record.queueLevel), uint32_t(record.queueCapacity));
    if (total)
        line +=
            ", ETA " + ClockText(rate.secondsLeft(double(*total) * kBytesPerBlock, std::nullopt));
    return line;
}

} // namespace

// Every field of the record under a name that says what it holds.
nlohmann::json StatusJson(const RECORDING_STATUS& record, std::optional<uint64_t> blocksWritten) {
    // Completion decides three things below: the sense data is left out, its decoded form is null,
    // and the block count is no longer offered as the job's total.
    const bool complete = record.recordingStatus == RECSTAT_COMPLETE;
    const auto sense = complete ? std::nullopt : DecodeSense(record.senseData);
    // Stays null also when the bytes of an unfinished job do not decode; "senseData" still carries
    // them in hex then.
    nlohmann::json decoded = nullptr;
    if (sense)
        decoded = {
            {"key", sense->key}, {"asc", sense->asc}, {"ascq", sense->ascq}, {"text", sense->text}};
    nlohmann::json out = {
        {"bAbortRequest", record.bAbortRequest != 0},
        {"bReaderActive", record.bReaderActive != 0},
        // Copies: the record is packed, JSON takes references.
        {"blocksBeforeLastPacket", uint32_t(record.blocksWritten)},
        {"queueLevel", uint32_t(record.queueLevel)},
        {"queueCapacity", uint32_t(record.queueCapacity)},
        {"recordingStatus", RecordingStatusName(record.recordingStatus)},
        {"recordingStatusCode", uint32_t(record.recordingStatus)},
        {"srbStatus", uint32_t(record.srbStatus)},
        {"srbStatusName", record.srbStatus == 0 ? "" : SrbStatusName(uint8_t(record.srbStatus))},
        {"scsiStatus", record.scsiStatus},
        {"senseData", complete ? nlohmann::json() : nlohmann::json(ToHex(record.senseData))},
        {"sense", decoded},
        {"failedCdb", ToHex(record.failedCdb)}};
    // While the job runs, the finished packets are what it has written; once it completed
    // that leaves out its last packet, and only a caller who knows the job says it.
    if (blocksWritten)
        out["blocksWritten"] = *blocksWritten;
    else if (!complete)
        out["blocksWritten"] = uint32_t(record.blocksWritten);
    return out;
}

// The text counterpart of StatusJson, with the same rules for completed jobs.
void PrintStatus(const RECORDING_STATUS& record, std::optional<uint64_t> blocksWritten) {
    const std::string recstat = RecordingStatusName(record.recordingStatus);
    const bool complete = record.recordingStatus == RECSTAT_COMPLETE;
    std::cout << "bAbortRequest   " << (record.bAbortRequest ? "yes" : "no") << "\n"
              << "bReaderActive   " << (record.bReaderActive ? "yes" : "no") << "\n";
    // A count from the caller wins. Without one, the record's own count is printed, and for a
    // completed job it is marked as lacking the last packet.
    if (blocksWritten)
        std::cout << "blocksWritten   " << *blocksWritten << "\n";
    else if (complete)
        std::cout << "blocksWritten   " << record.blocksWritten
                  << " (the job's last packet not counted)\n";
    else
        std::cout << "blocksWritten   " << record.blocksWritten << "\n";
    // A status code without a name prints as "unknown", with the number beside it, so the code is
    // not lost.
    std::cout << "queueLevel      " << record.queueLevel << "\n"
              << "queueCapacity   " << record.queueCapacity << "\n"
              << "recordingStatus " << (recstat.empty() ? "unknown" : recstat) << " ("
              << record.recordingStatus << ")\n"
              << "srbStatus       " << Hex32(record.srbStatus);
    // Zero gets no name, only its hex value.
    if (record.srbStatus != 0)
        std::cout << " (" << SrbStatusName(uint8_t(record.srbStatus)) << ")";
    std::cout << "\n"
              << "scsiStatus      " << Hex8(record.scsiStatus) << "\n"
              << "senseData       ";
    // Unlike the JSON form, this prints "none" for bytes that do not decode, even when the job has
    // not completed.
    if (const auto sense = complete ? std::nullopt : DecodeSense(record.senseData))
        std::cout << ToHex(record.senseData) << " (" << SenseSummary(*sense) << ")\n";
    else
        std::cout << "none\n";
    std::cout << "failedCdb       " << ToHex(record.failedCdb) << "\n";
}

// Queries the device once, or with `watch` once a second until the job is no longer in process or
// a stop is requested. Each round reads a new record; the total, the rate and the gauges carry
// over between rounds. While a watched job runs, a round prints one progress line or JSON object,
// and the round that finds it ended prints the full record.
int StatusCommand(kilnar::Client& client, const std::string& name, bool json, bool watch,
                  std::stop_token stop) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    // The open device decides, not the code from open(), which serves only for the message.
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    std::mutex mutex; // only for the wait between two queries
    // The _any variant is needed because its waits accept a stop token.
    std::condition_variable_any tick;
    // While watching: how far the job has got of what its burn record says it writes, at the
    // drive's rate.
    std::optional<uint64_t> total;
    DriveRate rate;
    // A device that is not in the list gives the gauges an empty target, and the command goes on.
    const auto listed = FindDevice(client.devices(), name);
    GaugeReader gauges(listed ? listed->target : "");
    // A steady clock, so that setting the system time cannot distort the rate.
    const auto started = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
        RECORDING_STATUS record{};
        const uint32_t status = device.recordingStatus(record);
        if (!kilnar::Succeeded(status)) {
            ReportFailure("status of " + name, status);
            return kExitFailed;
        }
        // Any other status ends the watch, be it completion, a failure or no job at all.
        const bool running = record.recordingStatus == RECSTAT_IN_PROCESS;
        if (watch && running) {
            // Looked up once and kept. If the first round finds no running job, the loop ends
            // there, so no later round can lack the lookup.
            if (first)
                total = JobTotalBlocks(client, name);
            // What the drive still buffers goes into the rate beside the blocks written, because
            // those counts alone do not say what has reached the disc.
            const DriveGauges read = gauges.read(client, device);
            rate.add(std::chrono::steady_clock::now() - started,
                     double(record.blocksWritten) * kBytesPerBlock,
                     read.bufferedBytes ? std::optional(double(*read.bufferedBytes))
                                        : std::nullopt);
        }
        // A completed job's count in all is the burn record's.
        const auto written = record.recordingStatus == RECSTAT_COMPLETE
                                 ? LastJobBlocksWritten(client, name)
                                 : std::nullopt;
        // `written` is set only for a completed job, so a running one shows the record's own
        // count.
        if (json) {
            nlohmann::json out = StatusJson(record, written);
            if (watch && running)
                out["progress"] = ProgressJson(record, total, rate);
            // One object per line while watching, so each can be read as it comes.
            std::cout << (watch ? out.dump() : out.dump(2)) << "\n";
        } else if (watch && running) {
            std::cout << WatchLine(name, record, total, rate) << "\n";
        } else {
            // A blank line sets the final record apart from the progress lines above it.
            if (!first)
                std::cout << "\n";
            PrintStatus(record, written);
        }
        // Output into a pipe is buffered, and without this a reader would get the lines late and
        // in batches.
        std::cout.flush();
        if (!watch || !running)
            break;
        // Nothing notifies `tick` and the predicate stays false, so the wait ends only after the
        // interval or on a stop.
        std::unique_lock lock(mutex);
        (void)tick.wait_for(lock, stop, kWatchInterval, [] { return false; });
        // A stop ends the watch with success and without a final full record; the job itself is
        // left alone.
        if (stop.stop_requested())
            break;
    }
    (void)device.close();
    // Success means the status could be read. A job that failed is reported in the output, not by
    // the exit code.
    return kExitOk;
}

// Sends the request and returns without waiting for the job to end; `kilnar status` shows what
// became of it.
int AbortCommand(kilnar::Client& client, const std::string& name) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    RECORDING_STATUS before{};
    // The `true` makes this query carry the abort request. The device is closed before the result
    // is looked at, so both outcomes close it.
    const uint32_t status = device.recordingStatus(before, true);
    (void)device.close();
    if (!kilnar::Succeeded(status)) {
        ReportFailure("abort on " + name, status);
        return kExitFailed;
    }
    // A status without a name is shown by its number.
    const std::string recstat = RecordingStatusName(before.recordingStatus);
    // The record is the one from before the request: what the job was doing when asked.
    std::cout << name << ": abort requested; the job was "
              << (recstat.empty() ? std::to_string(before.recordingStatus) : recstat) << "\n";
    return kExitOk;
}

} // namespace kilnar_cli
