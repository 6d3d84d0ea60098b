// What the SCSI generic driver's answer to one SG_IO means to the SCSI port.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "targets/sg_target.h"

namespace targets {
namespace {

using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

// The adapter's verdict (host_status), as Linux numbers it.
enum HostStatus : uint16_t {
    kHostOk = 0x00,
    kHostNoConnect = 0x01,
    kHostBusBusy = 0x02,
    kHostTimeOut = 0x03,
    kHostBadTarget = 0x04,
    kHostAbort = 0x05,
    kHostParity = 0x06,
    kHostError = 0x07,
    kHostReset = 0x08,
    kHostSoftError = 0x0B,
    kHostImmediateRetry = 0x0C,
    kHostRequeue = 0x0D,
    kHostTransportDisrupted = 0x0E,
    kHostTransportFailfast = 0x0F,
};

// The kernel driver's verdict (driver_status, low nibble; the high nibble only suggests).
enum DriverStatus : uint16_t {
    kDriverOk = 0x0,
    kDriverBusy = 0x1,
    kDriverSoft = 0x2,
    kDriverMedia = 0x3,
    kDriverError = 0x4,
    kDriverInvalid = 0x5,
    kDriverTimeout = 0x6,
    kDriverHard = 0x7,
    kDriverSense = 0x8,
};

// Several adapter codes fold into one failure, so the exact code is lost here; None lets SgOutcome
// go on to the driver's verdict.
TransportFailure HostFailure(uint16_t hostStatus) {
    switch (hostStatus) {
    case kHostOk:
        return TransportFailure::None;
    case kHostNoConnect:
    case kHostBadTarget:
    case kHostTransportFailfast:
        return TransportFailure::SelectionTimeout;
    case kHostBusBusy:
    case kHostSoftError:
    case kHostImmediateRetry:
    case kHostRequeue:
        return TransportFailure::Busy;
    case kHostTimeOut:
        return TransportFailure::CommandTimeout;
    case kHostAbort:
        return TransportFailure::Aborted;
    case kHostParity:
        return TransportFailure::ParityError;
    case kHostReset:
    case kHostTransportDisrupted:
        return TransportFailure::BusReset;
    // Codes the enum leaves out, such as 0x09, land here too, so an unknown verdict counts as a
    // failure and not as success.
    case kHostError:
    default:
        return TransportFailure::AdapterError;
    }
}

TransportFailure DriverFailure(uint16_t driverStatus) {
    // The suggestion bits must go before the comparison: 0x18 becomes 0x8 and matches
    // kDriverSense, while unmasked it would reach the default and turn a command with sense data
    // into an adapter error.
    switch (driverStatus & 0x0F) {
    case kDriverOk:
    case kDriverSense: // sense came with the status: the SCSI level tells the rest
    // Soft and media verdicts do not count as transport failures, so the SCSI status and sense
    // still reach the port.
    case kDriverSoft:
    case kDriverMedia:
        return TransportFailure::None;
    case kDriverBusy:
        return TransportFailure::Busy;
    case kDriverTimeout:
        return TransportFailure::CommandTimeout;
    case kDriverError:
    case kDriverInvalid:
    case kDriverHard:
    default:
        return TransportFailure::AdapterError;
    }
}

TransportFailure ErrnoFailure(int error) {
    switch (error) {
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return TransportFailure::SelectionTimeout;
    case EBUSY:
    case EAGAIN:
        return TransportFailure::Busy;
    case ETIMEDOUT:
        return TransportFailure::CommandTimeout;
    default:
        return TransportFailure::AdapterError;
    }
}

} // namespace

// Asks the layers from the outside in: ioctl, adapter, kernel driver, then the device. The first
// failure ends it, and status, sense and bytesMoved then keep the values ScsiOutcome starts with.
ScsiOutcome SgOutcome(const sg_io_hdr_t& header, int ioError) {
    ScsiOutcome outcome;
    if (ioError != 0) {
        outcome.failure = ErrnoFailure(ioError);
        return outcome;
    }
    outcome.failure = HostFailure(header.host_status);
    if (outcome.failure == TransportFailure::None)
        outcome.failure = DriverFailure(header.driver_status);
    if (outcome.failure != TransportFailure::None)
        return outcome;

    outcome.status = header.status;
    // The sense bytes are copied because header.sbp points into the caller's memory, which in
    // SgTarget::execute is a local array.
    if (header.sb_len_wr > 0 && header.sbp != nullptr) {
        const size_t length = std::min<size_t>(header.sb_len_wr, outcome.sense.size());
        std::memcpy(outcome.sense.data(), header.sbp, length);
        outcome.senseValid = true;
    }
    // The residual is what did not move; a negative or oversized one moves nothing less.
    const int residual = std::clamp<int>(header.resid, 0, int(header.dxfer_len));
    // With dxfer_len 4096, a residual of 512 gives 3584 bytes moved, -8 counts as 0 and gives
    // 4096, and 5000 is cut to 4096 and gives 0.
    outcome.bytesMoved = header.dxfer_len - uint32_t(residual);
    return outcome;
}

} // namespace targets
