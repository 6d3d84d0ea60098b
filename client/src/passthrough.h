// One SCSI command through the driver's pass-through request, with the data buffer in this
// process's memory as a client's would be.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kilnar/KilnarIoctl.h"
#include "session.h"

namespace kilnar_cli {

struct PassThroughResult {
    uint32_t status = 0; // of the request
    uint64_t information = 0;
    SCSI_OPERATION_REQUEST record{}; // as the driver returned it
    // The command ran and the device answered GOOD.
    [[nodiscard]] bool good() const;
};

// `data` is read from (dataOut) or filled; it may be empty. At most 16 CDB bytes.
[[nodiscard]] PassThroughResult PassThrough(Session& session, nt::DeviceHandle& handle,
                                            std::span<const uint8_t> cdb,
                                            std::vector<uint8_t>& data, bool dataOut,
                                            uint16_t timeoutSeconds = 30, uint8_t senseLength = 18);

} // namespace kilnar_cli
