#include "targets/iscsi_target.h"

#include <algorithm>

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

std::string Trimmed(const uint8_t* field, size_t length) {
    std::string text(reinterpret_cast<const char*>(field), length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

} // namespace

IscsiTarget::IscsiTarget(std::unique_ptr<IscsiSession> session, uint32_t timeoutSeconds)
    : session_(std::move(session)), timeoutSeconds_(timeoutSeconds) {}

std::unique_ptr<IscsiTarget> IscsiTarget::create(std::unique_ptr<IscsiSession> session,
                                                 uint32_t timeoutSeconds, std::string& error) {
    std::unique_ptr<IscsiTarget> target(new IscsiTarget(std::move(session), timeoutSeconds));
    if (!target->session_->connect(error))
        return nullptr;
    target->connected_ = true;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    ScsiCommand command;
    command.cdb = inquiry;
    command.direction = DataDirection::In;
    command.data = data;
    const ScsiOutcome outcome = target->execute(command);
    if (outcome.failure != TransportFailure::None || outcome.status != 0 ||
        outcome.bytesMoved < 36) {
        error = "the unit does not answer INQUIRY";
        return nullptr;
    }
    target->identity_.peripheralType = data[0] & 0x1F;
    target->identity_.removable = (data[1] & 0x80) != 0;
    target->identity_.vendor = Trimmed(data + 8, 8);
    target->identity_.product = Trimmed(data + 16, 16);
    target->identity_.revision = Trimmed(data + 32, 4);
    return target;
}

ScsiOutcome IscsiTarget::execute(const ScsiCommand& command) {
    ScsiOutcome outcome;
    std::lock_guard lock(mutex_);
    if (!connected_) {
        std::string ignored; // the next command tries again
        if (!session_->connect(ignored)) {
            outcome.failure = TransportFailure::SelectionTimeout;
            return outcome;
        }
        connected_ = true;
    }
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
    case IscsiReply::Kind::Cancelled:
        outcome.failure = TransportFailure::Aborted;
        return outcome;
    }
    outcome.status = reply.status;
    outcome.bytesMoved = std::min<uint32_t>(reply.bytesMoved, uint32_t(command.data.size()));
    if (!reply.sense.empty()) {
        const size_t length = std::min(reply.sense.size(), outcome.sense.size());
        std::copy_n(reply.sense.begin(), length, outcome.sense.begin());
        outcome.senseValid = true;
    }
    return outcome;
}

} // namespace targets
