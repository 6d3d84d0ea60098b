/*
 * Fills one SCSI request record, sends it with a single control call and returns that same record
 * as the driver left it. The record serves as input and output buffer, so the reply overwrites the
 * request. The data itself travels separately, through the address of the caller's vector.
 */
#include "passthrough.h"

#include <algorithm>
#include <cstring>

#include "names.h"
#include "nt/ntddk.h"

namespace kilnar_cli {

bool PassThroughResult::good() const {
    // The mask drops the flag bits 0x40 and 0x80, so an SRB status of 0x81 still counts as success
    // (0x01).
    return IsSuccess(status) && (record.srbStatus & 0x3F) == SRB_STATUS_SUCCESS &&
           record.scsiStatus == SCSISTAT_GOOD;
}

PassThroughResult PassThrough(Session& session, nt::DeviceHandle& handle,
                              std::span<const uint8_t> cdb, std::vector<uint8_t>& data,
                              bool dataOut, uint16_t timeoutSeconds, uint8_t senseLength) {
    PassThroughResult result;
    SCSI_OPERATION_REQUEST& request = result.record;
    std::memset(&request, 0, sizeof(request));
    // A longer CDB is cut to the record's field, and `cdbLength` states the cut length.
    const size_t cdbLength = std::min(cdb.size(), sizeof(request.cdb));
    std::memcpy(request.cdb, cdb.data(), cdbLength);
    request.cdbLength = uint8_t(cdbLength);
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = timeoutSeconds;
    request.dataLength = uint32_t(data.size());
    // The driver reaches this buffer through the client's address space, never directly.
    const auto address =
        uint64_t(reinterpret_cast<uintptr_t>(data.empty() ? nullptr : data.data()));
    request.dataBuffer = uint32_t(address);
    request.dataBufferHigh = uint32_t(address >> 32);
    request.senseLength = std::min<uint8_t>(senseLength, sizeof(request.senseData));
    const auto reply = session.control(handle, IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &request,
                                       sizeof(request), &request, sizeof(request));
    result.status = uint32_t(reply.status);
    result.information = reply.information;
    return result;
}

} // namespace kilnar_cli
