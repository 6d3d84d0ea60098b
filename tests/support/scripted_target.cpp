/*
 * Plays a SCSI device for tests: execute() records the command, waits if the gate of its opcode is
 * closed, then takes the answer from the first matching rule, the handler or the built-in
 * defaults. One mutex covers the state that the test's calls and the running commands share. Waits
 * at a gate release that mutex while they sleep, which lets open() and the waiting helpers in.
 * Rules are matched under the lock, but the handler runs without it.
 */
#include "scripted_target.h"

#include <algorithm>
#include <cstring>

namespace kilnar_test {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kCheckCondition = 0x02;
constexpr size_t kStandardInquiryLength = 36;

// Short values are padded with spaces and long ones cut: KILNAR in 8 bytes gets two spaces. `out`
// must already hold offset + width bytes.
void PutField(std::vector<uint8_t>& out, size_t offset, const std::string& value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[offset + i] = i < value.size() ? uint8_t(value[i]) : uint8_t(' ');
}

} // namespace

Reply Reply::checkCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    Reply reply;
    reply.status = kCheckCondition;
    reply.sense = scsiport::MakeSense(key, asc, ascq);
    return reply;
}

Reply Reply::transport(scsiport::TransportFailure failure) {
    Reply reply;
    reply.failure = failure;
    return reply;
}

ScriptedTarget::ScriptedTarget(scsiport::InquiryIdentity identity)
    : identity_(std::move(identity)) {}

scsiport::InquiryIdentity ScriptedTarget::DefaultIdentity() {
    scsiport::InquiryIdentity identity;
    identity.peripheralType = 5;
    identity.removable = true;
    identity.vendor = "KILNAR";
    identity.product = "EMULATED RECORDER";
    identity.revision = "1.00";
    return identity;
}

void ScriptedTarget::setIdentity(scsiport::InquiryIdentity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

scsiport::InquiryIdentity ScriptedTarget::identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

void ScriptedTarget::on(uint8_t opcode, Reply reply, uint32_t times) {
    // An empty CDB matches no opcode rule, not even one for 0x00.
    on([opcode](const ScsiCommand& c) { return !c.cdb.empty() && c.cdb[0] == opcode; },
       std::move(reply), times);
}

void ScriptedTarget::on(Matcher match, Reply reply, uint32_t times) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(match), std::move(reply), times});
}

void ScriptedTarget::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedCommand> ScriptedTarget::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Commands still held at a gate count too, since execute() records them before it waits.
size_t ScriptedTarget::count(uint8_t opcode) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(commands_.begin(), commands_.end(),
                                [opcode](const auto& c) { return c.opcode() == opcode; }));
}

void ScriptedTarget::hold(uint8_t opcode, bool untilAborted) {
    std::lock_guard lock(mutex_);
    gates_[opcode] = {true, untilAborted};
}

void ScriptedTarget::open(uint8_t opcode) {
    std::lock_guard lock(mutex_);
    // Lets through the commands held for this opcode and later ones too, until hold() closes the
    // gate again.
    gates_[opcode].closed = false;
    gateChanged_.notify_all();
}

void ScriptedTarget::reset() {
    std::lock_guard lock(mutex_);
    ++resets_;
}

size_t ScriptedTarget::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

bool ScriptedTarget::passGate(std::unique_lock<std::mutex>& lock, uint8_t opcode,
                              const ScsiCommand& command) {
    const auto open = [&] { return !gates_[opcode].closed; };
    if (open())
        return true;
    // Both entries are made before the notify, so a woken waitHeld() sees the new count and
    // waitAbortAsked() finds the abort word.
    ++held_[opcode];
    const auto heldAbort = heldAborts_.emplace(opcode, command.abort);
    gateChanged_.notify_all();
    bool aborted = false;
    // Decided once, on arrival: a command without an abort word waits for the gate alone, even if
    // the gate ends on abort.
    if (gates_[opcode].endsOnAbort && command.abort != nullptr) {
        // The abort has a wait of its own: looked at between short waits for the gate.
        while (!open() && !(aborted = command.abort->raised()))
            gateChanged_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
        gateChanged_.wait(lock, open);
    }
    --held_[opcode];
    // Erasing by iterator removes just this command's entry, as others of the same opcode may
    // still be held.
    heldAborts_.erase(heldAbort);
    return !aborted;
}

bool ScriptedTarget::waitHeld(uint8_t opcode, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return gateChanged_.wait_for(lock, timeout, [&] { return held_[opcode] >= count; });
}

bool ScriptedTarget::waitAbortAsked(uint8_t opcode, std::chrono::milliseconds timeout) {
    // An abort word tells nobody but its command's own waits: looked at every millisecond.
    const auto asked = [&] {
        // Covers only commands waiting at a gate, so the opcode must be held for this to become
        // true.
        const auto [first, last] = heldAborts_.equal_range(opcode);
        return std::any_of(first, last, [](const auto& held) {
            return held.second != nullptr && held.second->raised();
        });
    };
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!asked()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        gateChanged_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

ScsiOutcome ScriptedTarget::execute(const ScsiCommand& command) {
    const uint8_t opcode = command.cdb.empty() ? 0 : command.cdb[0];
    std::unique_lock lock(mutex_);
    RecordedCommand record{std::vector<uint8_t>(command.cdb.begin(), command.cdb.end()),
                           command.direction,
                           uint32_t(command.data.size()),
                           {}};
    if (command.direction == DataDirection::Out)
        record.dataOut.assign(command.data.begin(), command.data.end());
    // Recorded before the gate so that a test can inspect a command while it is held.
    commands_.push_back(std::move(record));

    if (!passGate(lock, opcode, command))
        return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);

    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // The matcher runs with mutex_ held, so it must not call back into this target: that would
        // deadlock.
        if (!it->match(command))
            continue;
        // Copied because erasing the rule destroys the original. A rule added with times 2 drops
        // to 1 and stays, then to 0 and is erased; kForever is never counted down.
        const Reply reply = it->reply;
        if (it->remaining != kForever && --it->remaining == 0)
            rules_.erase(it);
        lock.unlock();
        return Apply(reply, command);
    }
    // With copies the handler can run unlocked, so it may itself call on() or commands().
    const Handler handler = handler_;
    const scsiport::InquiryIdentity identity = identity_;
    lock.unlock();
    if (handler)
        if (auto outcome = handler(command))
            return *outcome;
    return defaultAnswer(command, identity);
}

ScsiOutcome ScriptedTarget::Apply(const Reply& reply, const ScsiCommand& command) {
    ScsiOutcome outcome;
    outcome.failure = reply.failure;
    outcome.status = reply.status;
    if (reply.sense) {
        outcome.sense = *reply.sense;
        outcome.senseValid = true;
    }
    if (command.direction == DataDirection::In && !command.data.empty()) {
        // Zeroing first clears what the reply does not cover: 4 reply bytes in an 8-byte buffer
        // leave 4 zeros. Failing replies fill the buffer too.
        std::fill(command.data.begin(), command.data.end(), uint8_t(0));
        std::copy_n(reply.data.begin(), std::min(reply.data.size(), command.data.size()),
                    command.data.begin());
    }
    // A good reply counts the full buffer, 8 in that case, however short its data; moving()
    // overrides this.
    const uint32_t whole = reply.status == 0 && reply.failure == scsiport::TransportFailure::None
                               ? uint32_t(command.data.size())
                               : 0;
    outcome.bytesMoved = reply.bytesMoved.value_or(whole);
    return outcome;
}

ScsiOutcome ScriptedTarget::defaultAnswer(const ScsiCommand& command,
                                          const scsiport::InquiryIdentity& identity) const {
    // Unlike the 0 in execute(), 0xFF keeps an empty CDB from passing as TEST UNIT READY.
    const uint8_t opcode = command.cdb.empty() ? 0xFF : command.cdb[0];
    if (opcode == kTestUnitReady)
        return scsiport::Good();
    if (opcode == kInquiry && command.direction == DataDirection::In) {
        std::vector<uint8_t> inquiry(kStandardInquiryLength, 0);
        inquiry[0] = identity.peripheralType & 0x1F;
        inquiry[1] = identity.removable ? 0x80 : 0x00;
        inquiry[2] = 0x05; // the commands of SPC-3
        inquiry[3] = 0x02; // response data format
        inquiry[4] = uint8_t(kStandardInquiryLength - 5);
        PutField(inquiry, 8, identity.vendor, 8);
        PutField(inquiry, 16, identity.product, 16);
        // Additional length, the bytes that follow this one: 36 - 5 = 31.
        PutField(inquiry, 32, identity.revision, 4);
        // The allocation length is big-endian: 0x00 0x24 asks for 36 bytes. The smallest of
        // request, buffer and data is moved, so a request for 5 gets 5.
        const size_t allocation =
            command.cdb.size() >= 5 ? size_t(command.cdb[3]) << 8 | command.cdb[4] : 0;
        const size_t moved = std::min({allocation, command.data.size(), inquiry.size()});
        std::memcpy(command.data.data(), inquiry.data(), moved);
        return scsiport::Good(uint32_t(moved));
    }
    return scsiport::CheckCondition(0x05, 0x20, 0x00);
}

} // namespace kilnar_test
