// Requests whose answer is a stream of replies (the event log, the trace, a disc export).
#pragma once

#include <functional>
#include <span>
#include <stop_token>

#include "connection.h"

namespace kilnar::detail {

enum class StreamEnd {
    Finished,  // the host sent its last reply
    Cancelled, // `onReply` returned false or `stop` was requested; the host was told to stop
    Refused,   // a reply carried a failure status; `status` holds it
};

struct StreamOutcome {
    StreamEnd end = StreamEnd::Finished;
    uint32_t status = 0; // of the last reply taken
    std::string error;   // the host's text with a failure status
};

// Sends the request and hands each successful reply to `onReply` as it comes, on the caller's
// thread. Throws Error when the connection ends, or what `onReply` throws (after cancelling).
StreamOutcome RunStream(Connection& connection, wire::Op op, std::span<const uint8_t> body,
                        const std::function<bool(const Reply&)>& onReply,
                        std::stop_token stop = {});

// Throws Error naming `what` for an outcome the host refused.
void ThrowIfRefused(const StreamOutcome& outcome, const std::string& what);

} // namespace kilnar::detail
