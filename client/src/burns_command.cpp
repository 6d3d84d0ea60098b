// `kilnar burns [list] [--json]` and `kilnar burns show ID [--json]`: kilnard's records of the
// jobs on the devices the caller may open. --json prints what kilnard stores.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "names.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

using nlohmann::json;

// Strings come out without JSON quotes, and other values as JSON writes them, such as 42 or true.
// Callers pass value(key, json()), whose default is null, so a missing key and an explicit null
// both print as `none`.
std::string Text(const json& value, const std::string& none = "-") {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return none;
    return value.dump();
}

// Reads two-digit pairs with one separator character between them: "70 00 05" is read at offsets
// 0, 3 and 6 and gives three bytes. The separator itself is not checked, and a lone digit at the
// end is dropped.
std::vector<uint8_t> BytesOfHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < text.size(); at += 3) {
        const std::string pair = text.substr(at, 2);
        // One bad pair discards the whole text instead of leaving a partial result. The test also
        // keeps std::stoul from throwing on a pair that is no number.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return {};
        bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

// A medium that is null or missing in the record is shown as "not read", while an object with gaps
// shows a dash for each missing field.
std::string MediumText(const json& medium) {
    if (!medium.is_object())
        return "not read";
    return fmt::format(
        "{}, last session {}, {} session(s), last track {}", Text(medium.value("status", json())),
        Text(medium.value("lastSession", json())), Text(medium.value("sessions", json())),
        Text(medium.value("lastTrack", json())));
}

void PrintJob(const json& job) {
    std::string line = fmt::format(
        "  job          {}, write type {}, refill {}%", Text(job.value("request", json())),
        Text(job.value("writeType", json())), Text(job.value("refillPercent", json())));
    // This and the two flags below extend the line only when they apply, so a record without them
    // shows no placeholders.
    if (job.contains("cacheBuffers"))
        line += fmt::format(", {} cache buffers", Text(job["cacheBuffers"]));
    if (job.value("buffered", false))
        line += ", buffered reads";
    if (job.value("checksumOnly", false))
        line += ", checksum only";
    std::cout << line << "\n";
    const json pregap = job.value("pregap", json::object());
    // A missing count is taken as 0, so a job without a pre-gap prints no such line.
    if (pregap.value("blocks", 0u) != 0)
        std::cout << fmt::format("  pre-gap      {} blocks of {} bytes at LBA {}\n",
                                 Text(pregap["blocks"]), Text(pregap.value("blockSize", json())),
                                 Text(pregap.value("startBlock", json())));
    // Tracks are numbered by their place in the array, starting at 1; the number is not read from
    // the record.
    unsigned number = 1;
    for (const json& track : job.value("tracks", json::array()))
        std::cout << fmt::format(
            "  track {:2}     {} blocks of {} bytes at LBA {}, source offset "
            "{}\n",
            number++, Text(track.value("blocks", json())), Text(track.value("blockSize", json())),
            Text(track.value("startBlock", json())), Text(track.value("sourceOffset", json())));
}

// Prints a record that may be incomplete, as a running job's is. Missing parts become empty
// objects here, because value() works only on objects; their fields then print as a dash or as the
// fallback text given for that field.
void PrintRecord(const json& r) {
    const json recorder = r.value("recorder", json::object());
    const json source = r.value("source", json::object());
    const json medium = r.value("medium", json::object());
    std::cout << "Burn record " << Text(r.value("id", json())) << "\n";
    std::cout << fmt::format("  device       {} ({}, {})\n", Text(r.value("device", json())),
                             Text(recorder.value("target", json())),
                             Text(recorder.value("transport", json())));
    std::cout << fmt::format(
        "  recorder     {} {} {}, serial {}\n", Text(recorder.value("vendor", json())),
        Text(recorder.value("product", json())), Text(recorder.value("revision", json())),
        Text(recorder.value("serial", json()), "none"));
    std::cout << fmt::format("  source       {}, {} bytes\n", Text(source.value("name", json())),
                             Text(source.value("size", json()), "?"));
    std::cout << fmt::format("  sha256       {} ({} bytes read)\n",
                             Text(source.value("sha256", json()), "none"),
                             Text(source.value("bytesRead", json()), "no"));
    // The digest at the end is worth showing only when the file changed under the job, to be
    // compared with the sha256 line above.
    if (source.value("changedWhileRead", false))
        std::cout << fmt::format("  written      while the job read it; the same bytes then: {}\n",
                                 Text(source.value("sha256AtEnd", json()), "not read"));
    PrintJob(r.value("job", json::object()));
    std::cout << "  before       " << MediumText(medium.value("before", json())) << "\n";
    std::cout << "  after        " << MediumText(medium.value("after", json())) << "\n";
    // "forced" is tested before "fits", so a job started with --force is shown as such even if it
    // would have fitted. With neither set the text stands without a prefix.
    if (const json admission = r.value("admission", json()); admission.is_object())
        std::cout << "  admission    "
                  << (admission.value("forced", false) ? "started with --force: "
                      : admission.value("fits", false) ? "fits: "
                                                       : "")
                  << Text(admission.value("text", json())) << "\n";
    std::cout << "  started      " << Text(r.value("started", json())) << "\n";
    // A null or missing end time is what marks a job as still running in this listing.
    std::cout << "  ended        " << Text(r.value("ended", json()), "(running)") << "\n";
    // The key's presence, not its value, tells a job that only checksummed from one that wrote, so
    // 0 blocks checksummed still takes this branch. The checksum is padded to eight hex digits:
    // 255 prints as 0x000000FF.
    if (r.contains("blocksChecksummed"))
        std::cout << fmt::format(
            "  outcome      {}, {} blocks checksummed, nothing written{}\n",
            Text(r.value("outcome", json())), Text(r.value("blocksChecksummed", json())),
            r.contains("checksum") && r["checksum"].is_number_unsigned()
                ? fmt::format(" (checksum 0x{:08X})", r["checksum"].get<uint32_t>())
                : std::string());
    else
        std::cout << fmt::format("  outcome      {}, {} blocks written\n",
                                 Text(r.value("outcome", json())),
                                 Text(r.value("blocksWritten", json())));
    // The sense bytes are stored as hex text, so they are turned back into bytes before decoding.
    // The stored text is printed in any case, and the summary follows only when the decoder gives
    // one.
    if (const json failure = r.value("failure", json()); failure.is_object()) {
        const auto sense = DecodeSense(BytesOfHex(failure.value("sense", "")));
        std::cout << fmt::format("  failed       CDB {}\n", Text(failure.value("cdb", json())));
        std::cout << fmt::format("  sense        {}{}\n", Text(failure.value("sense", json())),
                                 sense ? " (" + SenseSummary(*sense) + ")" : std::string());
    }
    if (r.contains("note"))
        std::cout << "  note         " << Text(r["note"]) << "\n";
    // Only the value "disc" reads as closed for good; any other value, or none, reads as a closed
    // session. The line tells what was asked for, not what the drive achieved.
    if (const json closing = r.value("closing", json()); closing.is_object())
        std::cout << "  closing      "
                  << (closing.value("asked", "") == "disc" ? "the disc closed for good"
                                                           : "the session closed, the disc "
                                                             "left appendable")
                  << " was asked"
                  << (closing.contains("why") ? ": " + Text(closing["why"]) : std::string())
                  << "\n";
    // The lowest fill is an object only when one was recorded; otherwise "not seen" keeps an
    // unknown level from looking like 0%.
    const json queue = r.value("minQueueFill", json());
    std::cout << "  queue        "
              << (queue.is_object()
                      ? fmt::format("lowest {} of {} packets ({}%)", Text(queue["packets"]),
                                    Text(queue["capacity"]), Text(queue["percent"]))
                      : std::string("not seen"))
              << "\n";
    const json buffer = r.value("minDriveBufferFill", json());
    std::cout << "  drive buffer "
              << (buffer.is_object() ? fmt::format("lowest {}%", Text(buffer["percent"]))
                                     : std::string("not seen"))
              << "\n";
    // "not counted" keeps a missing count apart from a real 0.
    std::cout << "  underruns    " << Text(r.value("underruns", json()), "not counted") << "\n";
    // A record without a verify object reads "not verified", which is different from a
    // verification that ran and reported a bad result.
    const json verify = r.value("verify", json());
    std::cout << "  verify       "
              << (verify.is_object() ? fmt::format("{} (sha256 {}, {} bytes read back)",
                                                   Text(verify.value("result", json())),
                                                   Text(verify.value("sha256", json()), "none"),
                                                   Text(verify.value("bytes", json())))
                                     : std::string("not verified"))
              << "\n";
}

// JSON output is handled before the empty check, so an empty list gives scripts [] and not the
// sentence "no burn records".
int List(kilnar::Client& client, bool asJson) {
    std::vector<kilnar::BurnSummary> list;
    const uint32_t status = client.burns(list);
    if (!kilnar::Succeeded(status)) {
        ReportFailure("burns", status);
        return kExitFailed;
    }
    if (asJson) {
        // Starts as an explicit array, because a default json value would print as null when there
        // are no records.
        json out = json::array();
        for (const auto& b : list)
            out.push_back({{"id", b.id},
                           {"device", b.device},
                           {"target", b.target},
                           {"source", b.source},
                           {"outcome", b.outcome},
                           {"started", b.started},
                           {"ended", b.ended},
                           {"verify", b.verify}});
        std::cout << out.dump(2) << "\n";
        return kExitOk;
    }
    if (list.empty()) {
        std::cout << "no burn records\n";
        return kExitOk;
    }
    // The widths must match those of the rows below. SOURCE comes last and has no width, so a long
    // name cannot push other columns out of line.
    std::cout << fmt::format("{:>5}  {:<24}  {:<10}  {:<22}  {:<10}  {}\n", "ID", "STARTED",
                             "TARGET", "OUTCOME", "VERIFY", "SOURCE");
    // An empty verify field is shown as a dash, so that the column does not look cut off.
    for (const auto& b : list)
        std::cout << fmt::format("{:>5}  {:<24}  {:<10}  {:<22}  {:<10}  {}\n", b.id, b.started,
                                 b.target, b.outcome, b.verify.empty() ? "-" : b.verify, b.source);
    return kExitOk;
}

// With --json the host's document is passed on byte for byte, plus a newline, before any parsing;
// one that is not valid JSON would be printed too. Only the readable form needs a well-formed
// object.
int Show(kilnar::Client& client, const std::string& id, bool asJson) {
    std::string document;
    const uint32_t status = client.burn(id, document);
    if (!kilnar::Succeeded(status)) {
        ReportFailure("burn record " + id, status);
        return kExitFailed;
    }
    if (asJson) {
        std::cout << document << "\n";
        return kExitOk;
    }
    // Parsed with exceptions off, so a malformed document ends in the message below and a failing
    // exit code instead of an exception.
    const json record = json::parse(document, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        std::cerr << "kilnar: the host's burn record " << id << " is not a JSON object\n";
        return kExitFailed;
    }
    PrintRecord(record);
    return kExitOk;
}

} // namespace

// An empty id selects the list. Inside this function `json` is the bool parameter, which hides the
// alias for nlohmann::json.
int BurnsCommand(kilnar::Client& client, const std::string& id, bool json) {
    return id.empty() ? List(client, json) : Show(client, id, json);
}

} // namespace kilnar_cli
