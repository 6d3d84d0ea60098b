// `kilnar status` and `kilnar abort`: the recording job's status record, and the request that
// asks the job to stop.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"
#include "sense.h"
#include "status_record.h"

namespace kilnar_cli {
namespace {

// Pause between two queries while watching; a stop request cuts it short.
constexpr auto kWatchInterval = std::chrono::seconds(1);

// Views the one byte as a span so that the ToHex used for the sense and CDB arrays serves here
// too. The span points at the parameter, which lives until the call returns.
std::string Hex8(uint8_t value) {
    return "0x" + ToHex(std::span(&value, 1));
}

} // namespace

// Every field of the record under its own name.
nlohmann::json StatusJson(const RECORDING_STATUS& record) {
    // Sense that does not decode leaves `decoded` null, so the "sense" key is still present for
    // readers of the JSON, and the raw bytes stay under "senseData".
    const auto sense = DecodeSense(record.senseData);
    nlohmann::json decoded = nullptr;
    if (sense)
        decoded = {
            {"key", sense->key}, {"asc", sense->asc}, {"ascq", sense->ascq}, {"text", sense->text}};
    // The state goes out as name and number because the name may be empty for a code that has
    // none. An SRB status of 0 gets an empty name instead of a lookup.
    return {
        {"bAbortRequest", record.bAbortRequest != 0},
        {"bReaderActive", record.bReaderActive != 0},
        // Copies: the record is packed, JSON takes references.
        {"blocksWritten", uint32_t(record.blocksWritten)},
        {"queueLevel", uint32_t(record.queueLevel)},
        {"queueCapacity", uint32_t(record.queueCapacity)},
        {"recordingStatus", RecordingStatusName(record.recordingStatus)},
        {"recordingStatusCode", uint32_t(record.recordingStatus)},
        {"srbStatus", uint32_t(record.srbStatus)},
        {"srbStatusName", record.srbStatus == 0 ? "" : SrbStatusName(uint8_t(record.srbStatus))},
        {"scsiStatus", record.scsiStatus},
        {"senseData", ToHex(record.senseData)},
        {"sense", decoded},
        {"failedCdb", ToHex(record.failedCdb)}};
}

// Prints the same record as StatusJson, but for people: an unnamed state reads "unknown" with its
// number behind it, and sense bytes that do not decode are replaced by "none".
void PrintStatus(const RECORDING_STATUS& record) {
    const std::string recstat = RecordingStatusName(record.recordingStatus);
    std::cout << "bAbortRequest   " << (record.bAbortRequest ? "yes" : "no") << "\n"
              << "bReaderActive   " << (record.bReaderActive ? "yes" : "no") << "\n"
              << "blocksWritten   " << record.blocksWritten << "\n"
              << "queueLevel      " << record.queueLevel << "\n"
              << "queueCapacity   " << record.queueCapacity << "\n"
              << "recordingStatus " << (recstat.empty() ? "unknown" : recstat) << " ("
              << record.recordingStatus << ")\n"
              << "srbStatus       " << Hex32(record.srbStatus);
    // The field is printed at its full 32 bits above, but the name is looked up from the low byte
    // alone.
    if (record.srbStatus != 0)
        std::cout << " (" << SrbStatusName(uint8_t(record.srbStatus)) << ")";
    std::cout << "\n"
              << "scsiStatus      " << Hex8(record.scsiStatus) << "\n"
              << "senseData       ";
    if (const auto sense = DecodeSense(record.senseData))
        std::cout << ToHex(record.senseData) << " (" << SenseSummary(*sense) << ")\n";
    else
        std::cout << "none\n";
    std::cout << "failedCdb       " << ToHex(record.failedCdb) << "\n";
}

// Queries and prints once, or with `watch` until the job leaves RECSTAT_IN_PROCESS or a stop is
// requested. The exit code tells whether the queries worked, not how the recording went: a job
// that ended in failure still gives kExitOk.
int StatusCommand(kilnar::Client& client, const std::string& name, bool json, bool watch,
                  std::stop_token stop) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    // The handle decides whether the open worked; the returned status only feeds the message.
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    std::mutex mutex; // only for the wait between two queries
    std::condition_variable_any tick;
    for (bool first = true;; first = false) {
        RECORDING_STATUS record{};
        const uint32_t status = device.recordingStatus(record);
        if (!kilnar::Succeeded(status)) {
            ReportFailure("status of " + name, status);
            return kExitFailed;
        }
        if (json) {
            // One object per line while watching, so each can be read as it comes.
            std::cout << (watch ? StatusJson(record).dump() : StatusJson(record).dump(2)) << "\n";
        } else {
            // A blank line separates one text record from the next; there is none before the
            // first.
            if (!first)
                std::cout << "\n";
            PrintStatus(record);
        }
        // Flushed each round, since a pipe or file would otherwise hold the records back in the
        // buffer while the command waits.
        std::cout.flush();
        // Tested after printing, so the record that shows the job's end is printed before the loop
        // is left.
        if (!watch || record.recordingStatus != RECSTAT_IN_PROCESS)
            break;
        // The predicate is constantly false, so the wait ends by timeout or by `stop` alone.
        // Taking a stop token is what needs condition_variable_any; a plain condition_variable has
        // no such wait.
        std::unique_lock lock(mutex);
        (void)tick.wait_for(lock, stop, kWatchInterval, [] { return false; });
        if (stop.stop_requested())
            break;
    }
    (void)device.close();
    return kExitOk;
}

// Asks for the abort and returns without waiting for the job to end; `kilnar status` shows what
// became of it.
int AbortCommand(kilnar::Client& client, const std::string& name) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    RECORDING_STATUS before{};
    // The same request as a status query; the second argument turns it into the abort.
    const uint32_t status = device.recordingStatus(before, true);
    (void)device.close();
    if (!kilnar::Succeeded(status)) {
        ReportFailure("abort on " + name, status);
        return kExitFailed;
    }
    // Empty for a code without a name; the message then falls back to the number.
    const std::string recstat = RecordingStatusName(before.recordingStatus);
    // The record is the one from before the request: what the job was doing when asked.
    std::cout << name << ": abort requested; the job was "
              << (recstat.empty() ? std::to_string(before.recordingStatus) : recstat) << "\n";
    return kExitOk;
}

} // namespace kilnar_cli
