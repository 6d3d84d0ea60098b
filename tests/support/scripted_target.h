// A SCSI target whose answers a test scripts. Default answers: INQUIRY (standard 36-byte
// data from the identity) and TEST UNIT READY (good); any other opcode gets ILLEGAL REQUEST /
// INVALID COMMAND OPERATION CODE unless a rule or the handler answers it.
//
// Rules are tried in the order they were added; the first that matches and has uses left
// answers, and uses one. Then the handler, then the defaults. Every command is recorded.
// A gate holds the commands of an opcode inside execute() until the test opens it again (the
// port's queue thread then stays busy with that command), or, for a gate that honours aborts,
// until the port aborts the command: it then gives the command up as a drive would. Resets
// the port sends are counted. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "scsiport/target.h"

namespace kilnar_test {

// How a rule answers.
struct Reply {
    uint8_t status = 0; // SCSI status byte
    std::optional<std::array<uint8_t, 18>> sense;
    // Bytes moved; by default the whole transfer for GOOD, none otherwise.
    std::optional<uint32_t> bytesMoved;
    scsiport::TransportFailure failure = scsiport::TransportFailure::None;
    std::vector<uint8_t> data; // data-in bytes (the rest of the buffer is zeroed)

    static Reply good() { return {}; }
    static Reply checkCondition(uint8_t key, uint8_t asc, uint8_t ascq);
    static Reply transport(scsiport::TransportFailure failure);
    Reply& moving(uint32_t bytes) {
        bytesMoved = bytes;
        return *this;
    }
    Reply& returning(std::vector<uint8_t> bytes) {
        data = std::move(bytes);
        return *this;
    }
};

struct RecordedCommand {
    std::vector<uint8_t> cdb;
    scsiport::DataDirection direction;
    uint32_t length;              // of the data buffer
    std::vector<uint8_t> dataOut; // the bytes sent, for data-out
    uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

class ScriptedTarget : public scsiport::ScsiTarget {
public:
    using Matcher = std::function<bool(const scsiport::ScsiCommand&)>;
    using Handler =
        std::function<std::optional<scsiport::ScsiOutcome>(const scsiport::ScsiCommand&)>;
    static constexpr uint32_t kForever = UINT32_MAX;

    explicit ScriptedTarget(scsiport::InquiryIdentity identity = DefaultIdentity());
    static scsiport::InquiryIdentity DefaultIdentity(); // KILNAR / EMULATED RECORDER / 1.00, CD

    void setIdentity(scsiport::InquiryIdentity identity);
    scsiport::InquiryIdentity identity() const override;

    void on(uint8_t opcode, Reply reply, uint32_t times = 1);
    void on(Matcher match, Reply reply, uint32_t times = 1);
    // Asked for every command no rule answered; nullopt passes it to the defaults.
    void setHandler(Handler handler);

    std::vector<RecordedCommand> commands() const;
    size_t count(uint8_t opcode) const;

    // Holds commands of `opcode` inside execute() until open(opcode); with `untilAborted`, or
    // until the port aborts the command, which then ends with TransportFailure::Aborted.
    void hold(uint8_t opcode, bool untilAborted = false);
    void open(uint8_t opcode);
    // Waits (bounded, real time) until `count` commands of `opcode` are being held.
    [[nodiscard]] bool waitHeld(uint8_t opcode, size_t count = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits (bounded, real time) until the port has asked a held command of `opcode` to end
    // (its abort raised), whether or not its gate honours that.
    [[nodiscard]] bool waitAbortAsked(uint8_t opcode,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    scsiport::ScsiOutcome execute(const scsiport::ScsiCommand& command) override;
    void reset() override;
    [[nodiscard]] size_t resets() const;

private:
    struct Gate {
        bool closed = false;
        bool endsOnAbort = false;
    };
    // Waits at a closed gate; false when the command was aborted there. mutex_ held.
    bool passGate(std::unique_lock<std::mutex>& lock, uint8_t opcode,
                  const scsiport::ScsiCommand& command);
    struct Rule {
        Matcher match;
        Reply reply;
        uint32_t remaining;
    };
    static scsiport::ScsiOutcome Apply(const Reply& reply, const scsiport::ScsiCommand& command);
    scsiport::ScsiOutcome defaultAnswer(const scsiport::ScsiCommand& command,
                                        const scsiport::InquiryIdentity& identity) const;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable gateChanged_;
    scsiport::InquiryIdentity identity_;
    std::vector<Rule> rules_;
    Handler handler_;
    std::vector<RecordedCommand> commands_;
    std::map<uint8_t, Gate> gates_;  // by opcode
    std::map<uint8_t, size_t> held_; // opcode -> commands waiting at its gate
    // The abort words of the commands waiting at a gate (null for a command sent without one).
    std::multimap<uint8_t, const scsiport::CommandAbort*> heldAborts_;
    size_t resets_ = 0;
};

} // namespace kilnar_test
