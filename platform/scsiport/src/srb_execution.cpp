// Running an EXECUTE_SCSI SRB on a target and turning the outcome into SRB terms.
#include <algorithm>
#include <cstring>

#include "logical_unit.h"

namespace scsiport::detail {

namespace {

// Both direction bits set ("unspecified") are taken as data-in: the device decides and the
// bytes come back to the buffer.
DataDirection DirectionOf(ULONG srbFlags) {
    if (srbFlags & SRB_FLAGS_DATA_IN)
        return DataDirection::In;
    if (srbFlags & SRB_FLAGS_DATA_OUT)
        return DataDirection::Out;
    return DataDirection::None;
}

// Aborted is provisional: when the port itself raised the abort, endAbortedCommand() replaces this
// status with SRB_STATUS_TIMEOUT or SRB_STATUS_ABORTED and resets the unit.
UCHAR SrbStatusOf(TransportFailure failure) {
    switch (failure) {
    case TransportFailure::SelectionTimeout:
        return SRB_STATUS_SELECTION_TIMEOUT;
    case TransportFailure::BusReset:
        return SRB_STATUS_BUS_RESET;
    case TransportFailure::CommandTimeout:
        return SRB_STATUS_COMMAND_TIMEOUT;
    case TransportFailure::Aborted:
        return SRB_STATUS_ABORTED;
    case TransportFailure::Busy:
        return SRB_STATUS_BUSY;
    case TransportFailure::ParityError:
        return SRB_STATUS_PARITY_ERROR;
    case TransportFailure::AdapterError:
        return SRB_STATUS_ERROR;
    case TransportFailure::None:
        break;
    }
    return SRB_STATUS_SUCCESS;
}

// Call after SrbStatus has its final code, because the autosense flag is added to it and a later
// assignment would erase it.
void CopyAutosense(const ScsiOutcome& outcome, SCSI_REQUEST_BLOCK& srb) {
    if ((srb.SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) || !outcome.senseValid ||
        !srb.SenseInfoBuffer || srb.SenseInfoBufferLength == 0)
        return;
    // The length becomes what was really copied: of 18 sense bytes, a 14-byte buffer gets the
    // first 14, and a 255-byte one gets 18 with its length cut to 18.
    const size_t length = std::min<size_t>(srb.SenseInfoBufferLength, outcome.sense.size());
    std::memcpy(srb.SenseInfoBuffer, outcome.sense.data(), length);
    srb.SenseInfoBufferLength = UCHAR(length);
    srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

} // namespace

ScsiOutcome ExecuteScsiSrb(ScsiTarget& target, bool present, SCSI_REQUEST_BLOCK& srb,
                           const CommandAbort* abort) {
    // Set up front so that the paths without a target status do not leave the sender's old value
    // behind.
    srb.ScsiStatus = SCSISTAT_GOOD;
    if (!present) {
        srb.SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        srb.DataTransferLength = 0;
        ScsiOutcome gone;
        gone.failure = TransportFailure::SelectionTimeout;
        return gone;
    }

    // Without a buffer the length counts as 0, whatever the SRB says, so the target never gets a
    // null span with a size.
    const uint32_t requested = srb.DataBuffer ? srb.DataTransferLength : 0;
    ScsiCommand command;
    // Cdb has room for 16 bytes; a larger CdbLength must not make the span run past it.
    command.cdb = std::span<const uint8_t>(srb.Cdb, std::min<size_t>(srb.CdbLength, 16));
    command.direction = DirectionOf(srb.SrbFlags);
    command.data = std::span<uint8_t>(static_cast<uint8_t*>(srb.DataBuffer), requested);
    // Passed on raw: 0 stays 0 here, while the port's own timer replaces it with the default.
    command.timeoutSeconds = srb.TimeOutValue;
    command.abort = abort;

    const ScsiOutcome outcome = target.execute(command);

    // The command did not end with a usable SCSI status, so status, sense and byte count are
    // ignored.
    if (outcome.failure != TransportFailure::None) {
        srb.SrbStatus = SrbStatusOf(outcome.failure);
        srb.DataTransferLength = 0;
        return outcome;
    }
    srb.ScsiStatus = outcome.status;
    srb.DataTransferLength = outcome.bytesMoved;
    if (outcome.status == SCSISTAT_GOOD) {
        // Any difference counts, a short transfer too: 512 of 2048 bytes gives
        // SRB_STATUS_DATA_OVERRUN with a length of 512. runAndComplete() then freezes the queue
        // unless the SRB forbids it.
        srb.SrbStatus =
            outcome.bytesMoved == requested ? SRB_STATUS_SUCCESS : SRB_STATUS_DATA_OVERRUN;
        return outcome;
    }
    srb.SrbStatus = SRB_STATUS_ERROR;
    // Other statuses bring no sense data. The byte count set above stays, so the sender sees what
    // moved before the error.
    if (outcome.status == SCSISTAT_CHECK_CONDITION)
        CopyAutosense(outcome, srb);
    return outcome;
}

} // namespace scsiport::detail
