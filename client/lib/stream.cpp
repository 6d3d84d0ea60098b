/*
 * Runs one streamed request from its start to its end and reports how it ended. RunStream takes
 * replies one by one and cancels the call when it leaves while the host may still be sending.
 * ThrowIfRefused then turns a refusal into Error, and lets finished and cancelled streams pass.
 */
#include "stream.h"

#include "client_state.h"

namespace kilnar::detail {

StreamOutcome RunStream(Connection& connection, wire::Op op, std::span<const uint8_t> body,
                        const std::function<bool(const Reply&)>& onReply, std::stop_token stop) {
    const auto call = connection.start(op, body);
    StreamOutcome outcome;
    try {
        for (;;) {
            auto reply = call->next(stop);
            // No reply here means the wait was stopped, so outcome.status still holds the status
            // of the reply before it, or 0.
            if (!reply) {
                connection.cancel(*call);
                outcome.end = StreamEnd::Cancelled;
                return outcome;
            }
            outcome.status = reply->prefix.status;
            if (!Succeeded(reply->prefix.status)) {
                if (reply->more())
                    connection.cancel(*call);
                outcome.end = StreamEnd::Refused;
                outcome.error = reply->prefix.error;
                return outcome;
            }
            if (!onReply(*reply)) {
                if (reply->more())
                    connection.cancel(*call);
                // A false given on the last reply counts as Finished, because there was nothing
                // left to cancel.
                outcome.end = reply->more() ? StreamEnd::Cancelled : StreamEnd::Finished;
                return outcome;
            }
            if (!reply->more())
                return outcome;
        }
    } catch (...) {
        connection.cancel(*call);
        throw;
    }
}

void ThrowIfRefused(const StreamOutcome& outcome, const std::string& what) {
    if (outcome.end != StreamEnd::Refused)
        return;
    throw Error("the host refused " + what + ": " + StatusText(outcome.status) +
                (outcome.error.empty() ? "" : ": " + outcome.error));
}

} // namespace kilnar::detail
