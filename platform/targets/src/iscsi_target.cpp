/*
 * Presents an iSCSI session as a SCSI target that recovers from lost connections. execute logs in
 * when there is no session, runs the command and translates the session's reply into a
 * ScsiOutcome. A command that loses its session is reported as failed and not repeated; the next
 * one logs in again. connected_ records whether a login is needed, and mutex_ lets one command
 * through at a time.
 */
#include "targets/iscsi_target.h"

#include <algorithm>

#include "inquiry_identity.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

} // namespace

IscsiTarget::IscsiTarget(std::unique_ptr<IscsiSession> session, uint32_t timeoutSeconds)
    : session_(std::move(session)), timeoutSeconds_(timeoutSeconds) {}

std::unique_ptr<IscsiTarget> IscsiTarget::create(std::unique_ptr<IscsiSession> session,
                                                 uint32_t timeoutSeconds, std::string& error) {
    std::unique_ptr<IscsiTarget> target(new IscsiTarget(std::move(session), timeoutSeconds));
    if (!target->session_->connect(error))
        return nullptr;
    // Must be set before AskIdentity, which comes back through execute and would otherwise log in
    // a second time.
    target->connected_ = true;
    if (!AskIdentity(*target, target->identity_)) {
        error = "the unit does not answer INQUIRY";
        return nullptr;
    }
    return target;
}

ScsiOutcome IscsiTarget::execute(const ScsiCommand& command) {
    ScsiOutcome outcome;
    std::lock_guard lock(mutex_);
    if (!connected_) {
        std::string ignored; // the next command tries again
        if (!session_->connect(ignored)) {
            // The command never reached the unit, so the failure is the one for a device that does
            // not respond.
            outcome.failure = TransportFailure::SelectionTimeout;
            return outcome;
        }
        connected_ = true;
    }
    // A command's own timeout takes precedence; zero means the target's default.
    const uint32_t timeout = command.timeoutSeconds != 0 ? command.timeoutSeconds : timeoutSeconds_;
    const IscsiReply reply = session_->command(command, timeout);
    switch (reply.kind) {
    case IscsiReply::Kind::Done:
        break;
    case IscsiReply::Kind::ConnectionLost:
        session_->disconnect();
        connected_ = false;
        outcome.failure = TransportFailure::BusReset;
        return outcome;
    case IscsiReply::Kind::TimedOut:
        // What the unit did with the task is unknown: a new session starts clean.
        session_->disconnect();
        connected_ = false;
        outcome.failure = TransportFailure::CommandTimeout;
        return outcome;
    // The session is kept here, because this reply does not mean that the connection broke.
    case IscsiReply::Kind::Cancelled:
        outcome.failure = TransportFailure::Aborted;
        return outcome;
    }
    outcome.status = reply.status;
    // Never reports more than the caller's buffer can hold.
    outcome.bytesMoved = std::min<uint32_t>(reply.bytesMoved, uint32_t(command.data.size()));
    if (!reply.sense.empty()) {
        // Sense longer than the fixed array is cut; senseValid is set whenever some sense arrived.
        const size_t length = std::min(reply.sense.size(), outcome.sense.size());
        std::copy_n(reply.sense.begin(), length, outcome.sense.begin());
        outcome.senseValid = true;
    }
    return outcome;
}

} // namespace targets
