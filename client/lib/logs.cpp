// The system event log and the debug trace, read once or followed.
#include "client_state.h"
#include "json_views.h"
#include "stream.h"

namespace kilnar {
namespace {

// The event log and the trace share this body of 9 bytes: the starting position in 8, then the
// follow flag. Following from 5 gives 05, seven zero bytes, then 01.
std::vector<uint8_t> LogRequest(uint64_t from, bool follow) {
    wire::Writer w;
    w.u64(from).u8(follow ? 1 : 0);
    return w.take();
}

// One reply of the event stream; a last reply may carry no batch.
std::vector<EventEntry> EventBatch(const detail::Reply& reply) {
    auto r = reply.fields();
    if (r.atEnd())
        return {};
    std::string json;
    if (!r.string(json))
        throw Error("malformed event log reply from the host");
    detail::ExpectFieldsEnd(r, "event log");
    return detail::ParseEvents(json);
}

// One reply's worth of trace lines, with the position the host sent along with them.
struct TraceBatch {
    uint64_t next = 0;
    std::vector<std::string> lines;
};

// No value means the reply had no batch at all. A batch with no lines is different: it still
// carries a position, which trace() must pass on.
std::optional<TraceBatch> TraceLines(const detail::Reply& reply) {
    auto r = reply.fields();
    if (r.atEnd())
        return std::nullopt;
    TraceBatch batch;
    uint32_t count = 0;
    if (!r.u64(batch.next) || !r.u32(count))
        throw Error("malformed trace reply from the host");
    for (uint32_t i = 0; i < count; ++i) {
        // Each line is read straight into its place in the list. A failed read throws, so a
        // half-filled batch never reaches the caller.
        if (!r.string(batch.lines.emplace_back()))
            throw Error("malformed trace reply from the host");
    }
    detail::ExpectFieldsEnd(r, "trace");
    return batch;
}

} // namespace

// Reads the log once: the callback always asks for more, so the call returns after the host's last
// reply. No stop token is passed, so the caller cannot break off the wait.
std::vector<EventEntry> Client::events(uint64_t from) {
    std::vector<EventEntry> entries;
    const auto outcome = detail::RunStream(state_->connection, wire::Op::Events,
                                           LogRequest(from, false), [&](const auto& reply) {
                                               // The returned vector lives as long as the loop, so
                                               // its entries can be moved out instead of copied.
                                               for (auto& entry : EventBatch(reply))
                                                   entries.push_back(std::move(entry));
                                               return true;
                                           });
    detail::ThrowIfRefused(outcome, "the event log");
    return entries;
}

// Returns normally when the host ends the stream, when sink returns false and when stop is
// requested; a refusal throws. If sink itself throws, RunStream cancels the request and passes the
// exception on.
void Client::followEvents(uint64_t from, const std::function<bool(const EventEntry&)>& sink,
                          std::stop_token stop) {
    const auto outcome = detail::RunStream(
        state_->connection, wire::Op::Events, LogRequest(from, true),
        [&](const auto& reply) {
            for (const auto& entry : EventBatch(reply)) {
                // The rest of this batch is dropped, and RunStream tells the host to stop if more
                // replies were due.
                if (!sink(entry))
                    return false;
            }
            return true;
        },
        stop);
    detail::ThrowIfRefused(outcome, "the event log");
}

std::vector<std::string> Client::trace(uint64_t from, uint64_t& next) {
    std::vector<std::string> lines;
    // Set before the request so that an answer without a batch leaves the caller's position where
    // it was.
    next = from;
    const auto outcome = detail::RunStream(state_->connection, wire::Op::Trace,
                                           LogRequest(from, false), [&](const auto& reply) {
                                               if (auto batch = TraceLines(reply)) {
                                                   // The last batch wins: positions 120 and then 150
                                                   // leave next at 150.
                                                   next = batch->next;
                                                   for (auto& line : batch->lines)
                                                       lines.push_back(std::move(line));
                                               }
                                               return true;
                                           });
    detail::ThrowIfRefused(outcome, "the trace");
    return lines;
}

// Ends in the same ways as followEvents(). The batch position is not handed to sink, so a caller
// cannot learn from this call where to resume.
void Client::followTrace(uint64_t from, const std::function<bool(const std::string&)>& sink,
                         std::stop_token stop) {
    const auto outcome = detail::RunStream(
        state_->connection, wire::Op::Trace, LogRequest(from, true),
        [&](const auto& reply) {
            if (auto batch = TraceLines(reply)) {
                for (const auto& line : batch->lines) {
                    if (!sink(line))
                        return false;
                }
            }
            return true;
        },
        stop);
    detail::ThrowIfRefused(outcome, "the trace");
}

} // namespace kilnar
