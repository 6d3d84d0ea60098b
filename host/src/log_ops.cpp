// The system event log and the debug trace, read once or followed. A followed log answers
// first with what exists, then with each new batch, until the client cancels or goes.
#include <algorithm>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "request.h"
#include "trace_visibility.h"

namespace kilnar_host::detail {
namespace {

namespace wire = kilnar::wire;
using namespace std::chrono_literals;

// A follower sleeps until new records come or its request is cancelled (a cancel wakes every
// follower); it also looks this often, as a guard.
constexpr auto kFollowCheck = 2s;
// Payload of one batch, well inside one message.
constexpr size_t kBatchBytes = wire::kMaxDataBytes;

std::string IsoTime(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
    const std::time_t whole = std::time_t(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof(text) - length, ".%03dZ", int(millis.count()));
    return text;
}

// The top two bits of a message code say how grave it is.
const char* Severity(uint32_t code) {
    static const char* const kNames[] = {"success", "informational", "warning", "error"};
    return kNames[code >> 30];
}

std::string EventJson(Host& host, const nt::EventLog& log, const nt::EventRecord& record) {
    const uint32_t code = uint32_t(record.errorCode());
    nlohmann::json dump = nlohmann::json::array();
    for (ULONG word : record.dumpData())
        dump.push_back(word);
    return nlohmann::json{
        {"sequence", record.sequence},
        {"time", IsoTime(record.time)},
        {"source", record.source},
        {"device", record.device},
        {"code", code},
        {"severity", Severity(code)},
        {"text", host.eventText(log, record)},
        {"dump", dump},
    }
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Records and trace lines a read takes from its log at a time: a read of a full log by many
// clients at once would otherwise copy the whole log for each of them.
constexpr size_t kSliceEntries = 1024;

// Sends the records from `next` on in batches, up to the records the log held when the read
// began (a busy log does not keep one read going); the last batch carries `moreAfter`. False
// when the client is gone.
bool SendEvents(RequestContext& context, uint64_t& next, bool moreAfter, bool always) {
    const nt::EventLog& log = nt::System::current().eventLog();
    const uint64_t end = log.nextSequence();
    std::vector<std::string> batch;
    size_t bytes = 0;
    auto flush = [&](bool more) {
        std::string array = "[";
        for (size_t i = 0; i < batch.size(); i++)
            array += (i ? "," : "") + batch[i];
        array += "]";
        batch.clear();
        bytes = 0;
        wire::Writer w;
        w.string(array);
        return context.reply(STATUS_SUCCESS, w.data(), more);
    };
    bool sent = false;
    EventVisibility visibility(context.token().get(),
                               Server::IsAdministrator(context.token().get()));
    while (next < end) {
        const auto records = log.records(next, std::min<uint64_t>(kSliceEntries, end - next));
        if (records.empty())
            break;
        for (const auto& record : records) {
            if (record.sequence >= end)
                break;
            if (!visibility.visible(record)) {
                next = record.sequence + 1;
                continue;
            }
            std::string entry = EventJson(context.host(), log, record);
            if (!batch.empty() && bytes + entry.size() + 1 > kBatchBytes) {
                if (!flush(true))
                    return false;
                sent = true;
            }
            bytes += entry.size() + 1;
            batch.push_back(std::move(entry));
            next = record.sequence + 1;
        }
        if (records.back().sequence >= end)
            break;
    }
    if (batch.empty() && (sent || !always))
        return true;
    return flush(moreAfter);
}

// Sends the trace lines from `next` on in batches, as SendEvents does, up to the lines the log
// held when the read began (a busy log does not keep one read going).
bool SendTrace(RequestContext& context, uint64_t& next, bool moreAfter, bool always) {
    const nt::DebugTrace& trace = nt::System::current().trace();
    const uint64_t end = trace.nextSequence();
    std::vector<std::string> batch;
    size_t bytes = 0;
    auto flush = [&](bool more) {
        wire::Writer w;
        w.u64(next).u32(uint32_t(batch.size()));
        for (const auto& line : batch)
            w.string(line);
        batch.clear();
        bytes = 0;
        return context.reply(STATUS_SUCCESS, w.data(), more);
    };
    bool sent = false;
    TraceVisibility visibility(context.token().get(),
                               Server::IsAdministrator(context.token().get()));
    while (next < end) {
        auto lines = trace.read(next, std::min<uint64_t>(kSliceEntries, end - next));
        if (lines.empty())
            break;
        for (auto& line : lines) {
            if (!visibility.visible(line.text)) {
                next = line.sequence + 1;
                continue;
            }
            std::string text = std::move(line.text);
            text.resize(std::min(text.size(), kBatchBytes / 2));
            if (!batch.empty() && bytes + text.size() + 4 > kBatchBytes) {
                if (!flush(true))
                    return false;
                sent = true;
            }
            bytes += text.size() + 4;
            batch.push_back(std::move(text));
            next = line.sequence + 1;
        }
    }
    if (batch.empty() && (sent || !always))
        return true;
    return flush(moreAfter);
}

// The stream ends with a reply that carries nothing more.
void EndStream(RequestContext& context) {
    context.reply(STATUS_SUCCESS);
}

std::optional<Job> ParseLogRequest(wire::Reader& reader, bool trace) {
    uint64_t from = 0;
    uint8_t follow = 0;
    if (!reader.u64(from) || !reader.u8(follow) || follow > 1)
        return std::nullopt;
    return Job([from, follow, trace](RequestContext& context) {
        const auto send = trace ? SendTrace : SendEvents;
        uint64_t next = from;
        if (!send(context, next, follow != 0, true) || follow == 0)
            return;
        while (!context.cancelled()) {
            const auto cancelled = [&context] { return context.cancelled(); };
            const bool more =
                trace ? nt::System::current().trace().waitFor(next, kFollowCheck, cancelled)
                      : nt::System::current().eventLog().waitFor(next, kFollowCheck, cancelled);
            if (context.cancelled())
                break;
            if (more && !send(context, next, true, false))
                return;
        }
        EndStream(context);
    });
}

} // namespace

std::optional<Job> ParseEvents(wire::Reader& reader, Connection&) {
    return ParseLogRequest(reader, false);
}

std::optional<Job> ParseTrace(wire::Reader& reader, Connection&) {
    return ParseLogRequest(reader, true);
}

} // namespace kilnar_host::detail
