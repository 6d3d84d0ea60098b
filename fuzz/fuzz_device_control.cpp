// Device control as a client application sends it through the host: the recorder or the cache
// drive is opened, then each record of the input becomes one control request on that handle
// with a code from the driver's list (its private codes, the SCSI pass-through and the
// standard storage codes it answers), an output length, input bytes and client memory regions
// at a few addresses that the input may embed as pointers (the pass-through's data buffer, a
// SCSI operation's buffer).
//
// Input: [u8 device] then records of [u8 code][u16 output length][u16 input length][input]
// [u8 regions], each region [u8 address][u8 access][u32 length] and, when readable, its bytes
// from the input (zeros past its end).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "host_under_test.h"
#include "kilnar/KilnarIoctl.h"
#include "nt/scsi.h"
#include "nt/storage.h"

namespace {

namespace wire = kilnar::wire;

constexpr uint32_t kCodes[] = {
    IOCTL_CDRECORDER_EXEC_SCSI_OPERATION,
    IOCTL_CDRECORDER_QUERY_PARAMETERS,
    IOCTL_CDRECORDER_RECORD_DISC,
    IOCTL_CDRECORDER_RECORDING_STATUS,
    IOCTL_CDRECORDER_CACHE_DRIVE_CREATE,
    IOCTL_CDRECORDER_INIT_CACHE_LOCK,
    IOCTL_CDRECORDER_LOCK_CACHE_DRIVE,
    IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE,
    IOCTL_CDRECORDER_RECORD_DISC_EX,
    IOCTL_CDRECORDER_ALLOCATE_CACHE,
    IOCTL_CDRECORDER_DEALLOCATE_CACHE,
    IOCTL_CDRECORDER_RECORD_DISC_EX2,
    IOCTL_CDRECORDER_QUERY_PROPERTIES,
    IOCTL_SCSI_PASS_THROUGH,
    IOCTL_SCSI_GET_ADDRESS,
    IOCTL_STORAGE_QUERY_PROPERTY,
    IOCTL_STORAGE_CHECK_VERIFY,
    IOCTL_CDROM_READ_TOC,
    IOCTL_CDROM_GET_DRIVE_GEOMETRY,
};
// Where client memory may lie: low, typical heap and stack addresses, the top of the address
// space and the address that wraps.
constexpr uint64_t kAddresses[] = {0x10000, 0x7F0000001000, 0x7FFFFFFFF000, 0xFFFFFFFFFFFFF000, 0};

// Reads little-endian fields; past the end of the input everything reads as zero.
class Fields {
public:
    explicit Fields(std::span<const uint8_t> data) : data_(data) {}
    [[nodiscard]] bool more() const { return !data_.empty(); }
    uint64_t number(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint64_t(next()) << (8 * i);
        return value;
    }
    std::vector<uint8_t> bytes(size_t length) {
        std::vector<uint8_t> out(length);
        for (auto& byte : out)
            byte = next();
        return out;
    }

private:
    uint8_t next() {
        if (data_.empty())
            return 0;
        const uint8_t byte = data_.front();
        data_ = data_.subspan(1);
        return byte;
    }
    std::span<const uint8_t> data_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kilnar_fuzz::HostUnderTest host;
    if (size < 1)
        return 0;
    Fields fields({data, size});
    wire::Writer open;
    open.string(fields.number(1) & 1 ? "cache" : "rec0");
    uint32_t opened = 0;
    kilnar_fuzz::ClientConnection connection(
        host, wire::Frame(uint16_t(wire::Op::Open), 0, open.data()), opened);
    if (opened != 0) {
        fprintf(stderr, "the device did not open: 0x%08X\n", opened);
        abort();
    }
    for (uint32_t id = 1; fields.more(); ++id) {
        wire::ControlRequest request;
        request.handle = 1; // the connection's first
        request.code = kCodes[fields.number(1) % std::size(kCodes)];
        request.outputLength = uint32_t(fields.number(2));
        request.input = fields.bytes(fields.number(2) % 4096);
        const uint64_t regions = fields.number(1) % 4;
        for (uint64_t i = 0; i < regions; ++i) {
            wire::Region region;
            region.address = kAddresses[fields.number(1) % std::size(kAddresses)];
            region.access = uint8_t(fields.number(1) & 3);
            region.length = uint32_t(fields.number(4));
            // A readable region carries its bytes (kept small); others may claim any length.
            if (region.access & wire::kRegionRead) {
                region.length %= 8193;
                region.bytes = fields.bytes(region.length);
            }
            request.regions.push_back(std::move(region));
        }
        wire::Writer body;
        wire::WriteControlRequest(body, request);
        if (!connection.send(wire::Frame(uint16_t(wire::Op::Control), id, body.data())))
            break; // refused as malformed: the connection is over
    }
    return 0;
}
