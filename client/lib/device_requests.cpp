// The requests the driver answers on every recorder: parameters, properties, pass-through.
#include <algorithm>
#include <cstring>

#include "client_state.h"
#include "records.h"

namespace kilnar {

// A short answer fills just the start of parameters and leaves the rest as the caller had it, so
// look at the status before using the fields.
uint32_t Device::queryParameters(RECORDER_PARAMETERS& parameters) {
    const auto result = control(IOCTL_CDRECORDER_QUERY_PARAMETERS, {}, sizeof(parameters));
    detail::CopyOutput(result, parameters);
    return result.status;
}

uint32_t Device::queryProperty(uint32_t property, RECORDER_PROPERTIES& properties) {
    // One record serves both ways: the property number goes out in it, and the answer is then
    // copied over it from the start.
    properties.property = property;
    const auto result =
        control(IOCTL_CDRECORDER_QUERY_PROPERTIES, detail::BytesOf(properties), sizeof(properties));
    detail::CopyOutput(result, properties);
    return result.status;
}

// Success has several levels here: status tells how the control request went, while srbStatus and
// scsiStatus tell how the command itself went. ScsiResult::good() tests them together.
ScsiResult Device::scsi(std::span<const uint8_t> cdb, std::span<uint8_t> data, bool dataOut,
                        uint16_t timeoutSeconds, uint8_t senseLength) {
    SCSI_OPERATION_REQUEST request{};
    if (cdb.empty() || cdb.size() > sizeof(request.cdb))
        throw Error("a CDB has 1 to 16 bytes, not " + std::to_string(cdb.size()));
    std::memcpy(request.cdb, cdb.data(), cdb.size());
    request.cdbLength = uint8_t(cdb.size());
    request.dataOut = dataOut ? 1 : 0;
    request.timeOut = timeoutSeconds;
    request.dataLength = uint32_t(data.size());
    // The driver sees this process's address of the buffer and reaches it through the region
    // that travels with the request.
    const auto address =
        uint64_t(reinterpret_cast<uintptr_t>(data.empty() ? nullptr : data.data()));
    // The 64-bit address is split in two: 0x123456780 gives 0x23456780 here and 1 in the high
    // half.
    request.dataBuffer = uint32_t(address);
    request.dataBufferHigh = uint32_t(address >> 32);
    request.senseLength = std::min<uint8_t>(senseLength, sizeof(request.senseData));

    // The flags are from the driver's side: it reads the buffer for data going out to the drive
    // and writes it for data coming in.
    Memory buffer{data.data(), data.size(), dataOut, !dataOut};
    const auto memory = data.empty() ? std::span<const Memory>() : std::span(&buffer, 1);
    const auto result = control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, detail::BytesOf(request),
                                sizeof(request), memory);
    SCSI_OPERATION_REQUEST answer = request;
    detail::CopyOutput(result, answer);
    ScsiResult scsi;
    scsi.status = result.status;
    scsi.information = result.information;
    if (result.output.size() < sizeof(answer))
        return scsi; // the record did not come back: no command result to report
    scsi.srbStatus = answer.srbStatus;
    scsi.scsiStatus = answer.scsiStatus;
    scsi.dataLength = answer.dataLength;
    // The sense length comes from the reply, so it is capped again to keep the copy inside
    // senseData.
    scsi.sense.assign(answer.senseData,
                      answer.senseData +
                          std::min<size_t>(answer.senseLength, sizeof(answer.senseData)));
    return scsi;
}

bool ScsiResult::good() const {
    constexpr uint8_t kSrbSuccess = 0x01, kScsiGood = 0x00;
    // The mask drops the top two bits of srbStatus, which are flags beside the code: 0x81 becomes
    // 0x01 and passes, 0x84 becomes 0x04 and fails.
    return Succeeded(status) && (srbStatus & 0x3F) == kSrbSuccess && scsiStatus == kScsiGood;
}

} // namespace kilnar
