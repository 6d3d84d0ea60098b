// What a recording application does with a recorder through the driver, in the test's own
// process: SCSI commands through the pass-through, the pool, job requests, status and abort,
// and the cache-drive requests. Each returns what the driver answered.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kilnar.h"
#include "nt/system.h"
#include "targets/sense_codes.h"

namespace kilnar_test {

// Packs the arguments of one driver request into its input buffer, sends it through the caller's
// open handle and unpacks what came back. PassThrough carries SCSI commands and gathers the three
// levels of status in a PassThroughAnswer, while the other calls return the NTSTATUS or the
// driver's record. Nothing is kept between calls, so threads may each work through a handle of
// their own.
struct PassThroughAnswer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint8_t srbStatus = 0;
    uint8_t scsiStatus = 0;
    std::array<uint8_t, 18> sense{};
    uint32_t dataLength = 0;

    // The low six bits of srbStatus are the status itself and the top two are flags, so 0x81
    // (success with the autosense flag) still counts as success.
    [[nodiscard]] bool good() const {
        return NT_SUCCESS(status) && (srbStatus & 0x3F) == SRB_STATUS_SUCCESS && scsiStatus == 0;
    }
    // Reads fixed-format sense data: the key is the low nibble of byte 2, the additional code and
    // its qualifier are bytes 12 and 13. With no sense returned all three are zero.
    [[nodiscard]] targets::SenseCode senseCode() const {
        return {uint8_t(sense[2] & 0x0F), sense[12], sense[13]};
    }
};

inline PassThroughAnswer PassThrough(nt::DeviceHandle& handle, std::span<const uint8_t> cdb,
                                     bool dataOut, std::span<uint8_t> data,
                                     uint16_t timeoutSeconds = 60) {
    SCSI_OPERATION_REQUEST request{};
    std::memcpy(request.cdb, cdb.data(), std::min<size_t>(cdb.size(), sizeof(request.cdb)));
    request.cdbLength = uint8_t(cdb.size());
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = timeoutSeconds;
    request.dataLength = uint32_t(data.size());
    // The request holds the address as two 32-bit halves: 0x712345678 goes in as 0x12345678 and 7.
    // The caller's buffer must stay in place until the call returns.
    const auto address = reinterpret_cast<uintptr_t>(data.data());
    request.dataBuffer = uint32_t(address);
    request.dataBufferHigh = uint32_t(uint64_t(address) >> 32);
    request.senseLength = 18;
    PassThroughAnswer answer;
    // The same structure is input and output, so the statuses, sense and length below are read
    // from the request after the call.
    answer.status = handle
                        .control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &request, sizeof(request),
                                 &request, sizeof(request))
                        .status;
    answer.srbStatus = request.srbStatus;
    answer.scsiStatus = request.scsiStatus;
    std::memcpy(answer.sense.data(), request.senseData, answer.sense.size());
    answer.dataLength = request.dataLength;
    return answer;
}

inline NTSTATUS AllocateCache(nt::DeviceHandle& handle, ULONG count, ULONG* held = nullptr) {
    ULONG buffer = count;
    const NTSTATUS status = handle
                                .control(IOCTL_CDRECORDER_ALLOCATE_CACHE, &buffer, sizeof(buffer),
                                         &buffer, sizeof(buffer))
                                .status;
    // Stored whatever the status is, so a caller checks the status before it relies on the count.
    if (held != nullptr)
        *held = buffer;
    return status;
}

inline NTSTATUS DeallocateCache(nt::DeviceHandle& handle) {
    return handle.control(IOCTL_CDRECORDER_DEALLOCATE_CACHE, nullptr, 0, nullptr, 0).status;
}

inline RECORDING_STATUS RecordingStatus(nt::DeviceHandle& handle, bool abort = false,
                                        NTSTATUS* status = nullptr) {
    // Byte 4 of the eight-byte input is the abort flag; with it zero the request only asks for the
    // status.
    uint8_t input[8] = {};
    input[4] = abort ? 1 : 0;
    RECORDING_STATUS record{};
    const NTSTATUS s = handle
                           .control(IOCTL_CDRECORDER_RECORDING_STATUS, input, sizeof(input),
                                    &record, sizeof(record))
                           .status;
    if (status != nullptr)
        *status = s;
    return record;
}

inline NTSTATUS CacheDriveRequest(nt::DeviceHandle& handle, ULONG code, CHAR letter = 0,
                                  USHORT address = 0) {
    // Goes to the driver only when a letter is given. Without one the request has no input at all,
    // as the rig's lock and unlock requests are sent.
    const CACHE_DRIVE_REQUEST request{0, letter, 0, address};
    return handle
        .control(code, letter != 0 ? &request : nullptr, letter != 0 ? sizeof(request) : 0, nullptr,
                 0)
        .status;
}

} // namespace kilnar_test
