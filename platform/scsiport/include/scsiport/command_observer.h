// What the port saw of each command a unit ran, for whoever keeps facts about the units (the
// host's burn records count a job's recoveries from these): the command, how it ended and the
// unit's sense data, as data rather than as anybody's trace text.
#pragma once

#include <cstdint>
#include <span>

#include "nt/ntddk.h"

namespace scsiport {

struct CompletedCommand {
    PDEVICE_OBJECT unit = nullptr; // the unit's PDO
    std::span<const uint8_t> cdb;
    UCHAR srbStatus = 0; // SRB_STATUS_..., without the flag bits
    UCHAR scsiStatus = 0;
    // The sense data the unit returned (CHECK CONDITION), whether or not the sender asked
    // for autosense; empty when it returned none.
    std::span<const uint8_t> sense;
    uint32_t bytesMoved = 0;
};

class CommandObserver {
public:
    virtual ~CommandObserver() = default;
    // Every EXECUTE_SCSI command that reached a unit (or found it gone), on the thread that
    // ran it, before its sender learns the outcome. Must be quick and must send nothing to
    // the unit.
    virtual void completed(const CompletedCommand& command) = 0;
};

} // namespace scsiport
