/*
 * Fetches burn records through the client and picks single facts out of their JSON, polling every
 * 10 ms because a record can lag behind the job it describes. One lookup goes from a device to its
 * burn id and waits up to 300 ms for the job's end; the other starts from a burn id and waits up
 * to 10 s for word on the source. Both block the calling thread meanwhile, and both answer a
 * record they cannot read with an empty result instead of an error.
 */
#include "burn_lookup.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace kilnar_cli {
namespace {

// The host sees a job end within its poll interval (100 ms): a little more than that.
constexpr auto kEndPatience = std::chrono::milliseconds(300);
// The reader lets go of the source before the job ends, and the file layer then digests a
// changed file again: time enough for that on a slow disk.
constexpr auto kSourcePatience = std::chrono::seconds(10);

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object, so the one is_object() test covers it as well.
std::optional<nlohmann::json> RecordOf(kilnar::Client& client, const std::string& id) {
    std::string document;
    if (id.empty() || !kilnar::Succeeded(client.burn(id, document)))
        return std::nullopt;
    auto record = nlohmann::json::parse(document, nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    return record;
}

} // namespace

std::optional<uint64_t> LastJobBlocksWritten(kilnar::Client& client, const std::string& device) {
    std::string id;
    if (!kilnar::Succeeded(client.burnOf(device, id)) || id.empty())
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kEndPatience;
    for (;;) {
        std::string document;
        if (!kilnar::Succeeded(client.burn(id, document)))
            return std::nullopt;
        const auto record = nlohmann::json::parse(document, nullptr, false);
        if (!record.is_object())
            return std::nullopt;
        // A record without an outcome counts as ended, since the default "" differs from the
        // in-process text.
        const bool ended = record.value("outcome", "") != "RECSTAT_IN_PROCESS";
        if (ended && record.contains("blocksWritten") &&
            record["blocksWritten"].is_number_unsigned())
            return record["blocksWritten"].get<uint64_t>();
        // An ended job without a usable count is given up at once; waiting is only for a running
        // one. The deadline is tested after the read, so the record is looked at at least once.
        if (ended || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string SourceChangeOf(kilnar::Client& client, const std::string& burnId) {
    const auto deadline = std::chrono::steady_clock::now() + kSourcePatience;
    for (;;) {
        const auto record = RecordOf(client, burnId);
        if (!record)
            return {};
        const nlohmann::json source = record->value("source", nlohmann::json::object());
        // The key's presence ends the wait, not its value: until it appears the verdict is still
        // open, and false then means the source held still.
        if (source.contains("changedWhileRead")) {
            if (!source.value("changedWhileRead", false))
                return {};
            const auto digest = [&](const char* key) {
                return source.contains(key) && source[key].is_string()
                           ? source[key].get<std::string>()
                           : std::string("unknown");
            };
            return "the source " + source.value("name", std::string()) +
                   " was written while it was recorded, so that it changed while it was "
                   "recorded (the job read sha256 " +
                   digest("sha256") + ", the file held " + digest("sha256AtEnd") +
                   " when the job let go of it): the disc is not known to hold any one version "
                   "of it";
        }
        // Running out of time gives the same "" as an unchanged source, so callers cannot tell the
        // two apart.
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace kilnar_cli
