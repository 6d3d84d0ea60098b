/*
 * Sends the host's own requests to a device's driver and turns the replies into values. WithDevice
 * sets up the identity and the address space, takes a reference to the device, runs the caller's
 * lambda and closes the handle. ScsiIn builds on it for the SCSI queries: it fills the
 * pass-through record and returns the bytes that arrived. The lambdas leave their results in
 * captured variables, so callers check both that the device was reached and that the request
 * succeeded.
 */
#include "unit_queries.h"

#include <cstring>
#include <memory>
#include <vector>

#include "nt/system.h"

namespace kilnar_host::detail {
namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadDiscInformation = 0x51;
constexpr uint8_t kReadBufferCapacity = 0x5C;
constexpr uint16_t kTimeoutSeconds = 10;

// Runs `request` on a reference to the device as the system, with this process's memory as
// the client's. No open: the driver's mark of an open device is its clients' alone.
template <typename Request>
bool WithDevice(std::string_view device, Request request) {
    // The scopes last until the function returns, so they cover the request and the close. `space`
    // is declared before the scope that points to it and is therefore destroyed after it.
    nt::TokenScope system(nullptr);
    const auto space = nt::MakeSelfAddressSpace();
    nt::ClientScope client(UserMode, space.get());
    std::unique_ptr<nt::DeviceHandle> handle;
    if (!NT_SUCCESS(nt::DeviceHandle::reference(device, handle)))
        return false;
    const bool answered = request(*handle);
    (void)handle->close();
    return answered;
}

// A data-in command; the bytes it moved, or nullopt when it failed.
std::optional<std::vector<uint8_t>> ScsiIn(std::string_view device, const uint8_t* cdb,
                                           uint8_t cdbLength, uint32_t length) {
    std::vector<uint8_t> data(length);
    SCSI_OPERATION_REQUEST operation{};
    std::memcpy(operation.cdb, cdb, cdbLength);
    operation.cdbLength = cdbLength;
    operation.dataOut = 0;
    operation.timeOut = kTimeoutSeconds;
    operation.dataLength = length;
    const auto address = reinterpret_cast<uintptr_t>(data.data());
    // The address travels as two 32-bit halves: 0x7F1234567890 goes as 0x34567890 and 0x7F12.
    // `data` must not be resized before the request has ended, or the address would go stale.
    operation.dataBuffer = uint32_t(address);
    operation.dataBufferHigh = uint32_t(uint64_t(address) >> 32);
    bool good = false;
    const bool answered = WithDevice(device, [&](nt::DeviceHandle& handle) {
        // One record serves as input and output, so scsiStatus and dataLength read afterwards are
        // the values the request left there.
        const auto result = handle.control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, &operation,
                                           sizeof(operation), &operation, sizeof(operation));
        // The request can succeed while the unit rejects the command, so both are checked; SCSI
        // status 0 is GOOD.
        good = NT_SUCCESS(result.status) && operation.scsiStatus == 0;
        return true;
    });
    if (!answered || !good)
        return std::nullopt;
    // Cut to the bytes moved, so that callers can test size() before they index. The minimum keeps
    // a larger count from growing the vector with zeros no unit sent.
    data.resize(std::min<size_t>(operation.dataLength, length));
    return data;
}

std::string Trimmed(const uint8_t* bytes, size_t length) {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    // The count of 3 makes the NUL part of the set; without it the literal would end there and NUL
    // padding would stay in the text.
    const auto first = text.find_first_not_of(" \t\0", 0, 3);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\0", std::string::npos, 3);
    text = text.substr(first, last - first + 1);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return text;
}

// Only the two low bits count, so the caller can pass the whole status byte.
const char* DiscStatusName(uint8_t status) {
    switch (status & 0x03) {
    case 0:
        return "blank";
    case 1:
        return "appendable";
    case 2:
        return "complete";
    default:
        return "other";
    }
}

// Reads the two low bits as well; the caller first shifts the session state down to them.
const char* SessionStateName(uint8_t state) {
    switch (state & 0x03) {
    case 0:
        return "empty";
    case 1:
        return "incomplete";
    case 2:
        return "reserved";
    default:
        return "complete";
    }
}

} // namespace

std::optional<RECORDING_STATUS> QueryRecordingStatus(std::string_view device) {
    RECORDING_STATUS status{};
    bool good = false;
    const bool answered = WithDevice(device, [&](nt::DeviceHandle& handle) {
        const auto result = handle.control(IOCTL_CDRECORDER_RECORDING_STATUS, &status,
                                           sizeof(status), &status, sizeof(status));
        // A reply of another size counts as a failure, so a partly filled record is never
        // returned.
        good = NT_SUCCESS(result.status) && result.information == sizeof(status);
        return true;
    });
    if (!answered || !good)
        return std::nullopt;
    return status;
}

bool ReleaseCacheDriveLock(std::string_view device) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const bool answered = WithDevice(device, [&](nt::DeviceHandle& handle) {
        status = handle.control(IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE, nullptr, 0, nullptr, 0).status;
        return true;
    });
    return answered && NT_SUCCESS(status);
}

std::optional<std::string> QueryUnitSerial(std::string_view device) {
    constexpr uint8_t kPage = 0x80;
    constexpr uint8_t kLength = 252;
    const uint8_t cdb[6] = {kInquiry, 0x01, kPage, 0, kLength, 0};
    const auto data = ScsiIn(device, cdb, sizeof(cdb), kLength);
    // The header takes four bytes, and byte 1 must repeat the page asked for; other data would be
    // misread as a serial number.
    if (!data || data->size() < 4 || (*data)[1] != kPage)
        return std::nullopt;
    // Byte 3 gives the serial's length, but no more is read than arrived: a length of 20 in a
    // reply of 16 bytes gives 12.
    const size_t length = std::min<size_t>((*data)[3], data->size() - 4);
    return Trimmed(data->data() + 4, length);
}

std::optional<std::pair<uint32_t, uint32_t>> QueryBufferCapacity(std::string_view device) {
    constexpr uint8_t kLength = 12;
    const uint8_t cdb[10] = {kReadBufferCapacity, 0, 0, 0, 0, 0, 0, 0, kLength, 0};
    const auto data = ScsiIn(device, cdb, sizeof(cdb), kLength);
    if (!data || data->size() < kLength)
        return std::nullopt;
    // SCSI numbers are big-endian: the bytes 00 20 00 00 make 2097152.
    auto be32 = [&](size_t at) {
        return uint32_t((*data)[at]) << 24 | uint32_t((*data)[at + 1]) << 16 |
               uint32_t((*data)[at + 2]) << 8 | uint32_t((*data)[at + 3]);
    };
    return std::pair{be32(4), be32(8)};
}

std::optional<nlohmann::json> QueryDiscInformation(std::string_view device) {
    constexpr uint8_t kLength = 34;
    const uint8_t cdb[10] = {kReadDiscInformation, 0, 0, 0, 0, 0, 0, 0, kLength, 0};
    const auto data = ScsiIn(device, cdb, sizeof(cdb), kLength);
    // The last byte read below is d[10], so 12 bytes cover every access.
    if (!data || data->size() < 12)
        return std::nullopt;
    const auto& d = *data;
    // Both numbers come in two separate bytes, low and high: d[4] = 44 and d[9] = 1 make 300
    // sessions.
    const unsigned sessions = unsigned(d[4]) | (unsigned(d[9]) << 8);
    const unsigned lastTrack = unsigned(d[6]) | (unsigned(d[10]) << 8);
    // d[2] packs three fields: 0x1E gives status 2 (complete), session state 3 (complete) and the
    // erasable bit set.
    return nlohmann::json{{"status", DiscStatusName(d[2])},
                          {"lastSession", SessionStateName(uint8_t(d[2] >> 2))},
                          {"erasable", (d[2] & 0x10) != 0},
                          {"sessions", sessions},
                          {"lastTrack", lastTrack}};
}

} // namespace kilnar_host::detail
