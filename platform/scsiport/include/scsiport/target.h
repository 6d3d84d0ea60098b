// What sits behind the SCSI port: a target executes one CDB at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "scsiport/command_abort.h"

namespace scsiport {

enum class DataDirection { None, In, Out };

struct ScsiCommand {
    std::span<const uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    // Data-out: the bytes to send. Data-in: room for the bytes to receive.
    std::span<uint8_t> data;
    // The SRB's time-out. The port keeps it itself (see bus.h); a transport that bounds its
    // commands by its own means (SG_IO, an iSCSI task) gives it to them as well.
    uint32_t timeoutSeconds = 0;
    // Raised by the port when the command is to end now; null outside the port. A target that
    // waits inside a command watches it and, when it is raised, gives the command up with
    // TransportFailure::Aborted.
    const CommandAbort* abort = nullptr;
};

// A failure below the SCSI level, which the port turns into an SRB status.
enum class TransportFailure {
    None,
    SelectionTimeout, // the unit did not answer (gone, unplugged, unreachable)
    BusReset,         // the bus or the connection to the unit was reset
    CommandTimeout,   // the unit took longer than the command's time-out
    Aborted,          // the command was aborted below the SCSI level
    Busy,             // the adapter could not take the command now; it may be retried
    ParityError,      // the data did not arrive intact
    AdapterError,     // any other failure of the adapter or its transport
};

struct ScsiOutcome {
    uint8_t status = 0; // SCSI status byte
    std::array<uint8_t, 18> sense{};
    bool senseValid = false; // sense bytes were returned (CHECK CONDITION)
    uint32_t bytesMoved = 0;
    TransportFailure failure = TransportFailure::None;
};

// Standard inquiry identity, as the bus reports it for descriptors and hardware IDs.
struct InquiryIdentity {
    uint8_t peripheralType = 5; // 5: CD/DVD, 0: direct access
    bool removable = true;
    std::string vendor;   // up to 8 characters
    std::string product;  // up to 16 characters
    std::string revision; // up to 4 characters
};

class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;
    // Executes one command. Called one command at a time, from the port's queue thread for
    // the unit or, on an adapter that starts idle commands there, from the sender's thread.
    virtual ScsiOutcome execute(const ScsiCommand& command) = 0;
    virtual InquiryIdentity identity() const = 0;
    // The longest transfer the unit takes in one command; 0: the adapter's limit decides.
    virtual uint32_t maximumTransferLength() const { return 0; }
    // A reset of the logical unit, which the port sends after a command it had to abort: what
    // the unit was doing is dropped and it reports the reset to its next command. Called
    // between commands, never while execute() runs.
    virtual void reset() {}
};

// Helpers for targets.
std::array<uint8_t, 18> MakeSense(uint8_t key, uint8_t asc, uint8_t ascq);
ScsiOutcome Good(uint32_t bytesMoved = 0);
ScsiOutcome CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq);
ScsiOutcome TransportFailed(TransportFailure failure);

} // namespace scsiport
