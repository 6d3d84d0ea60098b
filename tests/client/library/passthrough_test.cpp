// The pass-through's data buffer travels with its request: sent for a write, filled for a read,
// and the host may give back bytes only for memory the request offered for writing.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "fake_host.h"

namespace kilnar_test {
namespace {

using namespace kilnar;

// The input is a plain byte vector, so the record is copied out instead of being accessed through
// a cast pointer. A wrong size fails the expectation, and the copy is bounded by the smaller size,
// so a short input leaves the rest of the record zero.
SCSI_OPERATION_REQUEST RecordOf(const wire::ControlRequest& control) {
    SCSI_OPERATION_REQUEST record{};
    EXPECT_EQ(control.input.size(), sizeof(record));
    std::memcpy(&record, control.input.data(), std::min(sizeof(record), control.input.size()));
    return record;
}

// The record carries the buffer's address as two 32-bit halves. High 0x00007FFF and low 0x12345678
// give 0x00007FFF12345678; the high half is widened before the shift, which would otherwise not
// fit its type.
uint64_t AddressOf(const SCSI_OPERATION_REQUEST& record) {
    return uint64_t(record.dataBufferHigh) << 32 | record.dataBuffer;
}

uint64_t AddressOf(const std::vector<uint8_t>& buffer) {
    return uint64_t(reinterpret_cast<uintptr_t>(buffer.data()));
}

// Imitates a driver that hands the whole record back: the library takes the SCSI status, sense and
// moved length from these output bytes, not from the reply's own status.
wire::ControlReply ReplyWith(const SCSI_OPERATION_REQUEST& record) {
    wire::ControlReply reply;
    reply.information = sizeof(record);
    reply.output.assign(reinterpret_cast<const uint8_t*>(&record),
                        reinterpret_cast<const uint8_t*>(&record) + sizeof(record));
    return reply;
}

TEST(PassThroughTest, AReadFillsTheCallersBuffer) {
    // Declared before the host so that it is destroyed after it. The connection is then already
    // down when the device gives up its handle, and no close request is left waiting for an answer
    // this test never sends.
    Device device;
    FakeHost host;
    device = OpenDevice(host, 9);
    std::vector<uint8_t> data(36, 0xEE);
    // An INQUIRY command; its allocation length in byte 4 matches the 36-byte buffer.
    const uint8_t cdb[] = {0x12, 0, 0, 0, 36, 0};
    auto call = host.async([&] { return device.scsi(cdb, data, false, 7, 14); });

    const auto request = host.receive();
    const auto control = ReadControl(request);
    EXPECT_EQ(control.code, IOCTL_CDRECORDER_EXEC_SCSI_OPERATION);
    EXPECT_EQ(control.outputLength, sizeof(SCSI_OPERATION_REQUEST));
    SCSI_OPERATION_REQUEST record = RecordOf(control);
    EXPECT_EQ(record.cdbLength, 6);
    EXPECT_EQ(std::memcmp(record.cdb, cdb, 6), 0);
    EXPECT_EQ(record.dataOut, 0);
    EXPECT_EQ(record.timeOut, 7);
    EXPECT_EQ(record.senseLength, 14);
    EXPECT_EQ(record.dataLength, 36u);
    EXPECT_EQ(AddressOf(record), AddressOf(data));
    ASSERT_EQ(control.regions.size(), 1u);
    const wire::Region& region = control.regions[0];
    EXPECT_EQ(region.address, AddressOf(data));
    EXPECT_EQ(region.length, 36u);
    EXPECT_EQ(region.access, wire::kRegionWrite) << "the driver only writes a read's buffer";
    EXPECT_TRUE(region.bytes.empty()) << "a read's buffer is not sent";

    // The device moved 24 bytes and ended with CHECK CONDITION and sense.
    record.scsiStatus = 0x02;
    record.srbStatus = 0x84;
    record.dataLength = 24;
    // In fixed-format sense data, byte 2 holds the sense key and byte 12 the additional sense
    // code. Both lie inside the 14 bytes the call asked for.
    record.senseData[2] = 0x05;
    record.senseData[12] = 0x24;
    auto reply = ReplyWith(record);
    wire::Region filled = region;
    // The region keeps its full 36 bytes although the device moved 24. The last 12 are zero and
    // not the buffer's initial 0xEE, so the final comparison shows that the whole region is copied
    // back, not just dataLength bytes.
    filled.bytes.assign(36, 0);
    for (size_t i = 0; i < 24; ++i)
        filled.bytes[i] = uint8_t('A' + i);
    reply.regions.push_back(filled);
    host.reply(request, 0, ControlFields(reply));

    const ScsiResult result = call.get();
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.scsiStatus, 0x02);
    EXPECT_EQ(result.srbStatus, 0x84);
    EXPECT_EQ(result.dataLength, 24u);
    EXPECT_FALSE(result.good());
    ASSERT_EQ(result.sense.size(), 14u) << "as many sense bytes as asked for";
    EXPECT_EQ(result.sense[2], 0x05);
    EXPECT_EQ(result.sense[12], 0x24);
    EXPECT_EQ(data, filled.bytes);
}

TEST(PassThroughTest, AWriteSendsTheCallersBytesAndTakesNoneBack) {
    Device device;
    FakeHost host;
    device = OpenDevice(host, 9);
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // Kept for two checks: that the request carried these bytes, and that the refused reply
    // changed none of them.
    const std::vector<uint8_t> original = data;
    // A WRITE(10) for one block, the count being in bytes 7 and 8; the buffer holds 2048 bytes.
    const uint8_t cdb[] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    auto call = host.async([&] { return device.scsi(cdb, data, true); });

    const auto request = host.receive();
    const auto control = ReadControl(request);
    SCSI_OPERATION_REQUEST record = RecordOf(control);
    EXPECT_EQ(record.dataOut, 1);
    ASSERT_EQ(control.regions.size(), 1u);
    EXPECT_EQ(control.regions[0].access, wire::kRegionRead);
    EXPECT_EQ(control.regions[0].bytes, original);

    // A host that tries to write into a buffer offered for reading only is refused.
    record.srbStatus = 0x01;
    // The record itself reports no failure, so the region added below is what the call has to
    // refuse.
    auto reply = ReplyWith(record);
    wire::Region intruding = control.regions[0];
    // Zeros differ from the pattern sent, so a copy into the caller's buffer would show.
    intruding.bytes.assign(2048, 0);
    reply.regions.push_back(intruding);
    host.reply(request, 0, ControlFields(reply));
    EXPECT_THROW((void)call.get(), Error);
    EXPECT_EQ(data, original);
}

TEST(PassThroughTest, BytesForMemoryNotOfferedAreRefusedWhole) {
    Device device;
    FakeHost host;
    device = OpenDevice(host, 4);
    std::vector<uint8_t> a(16, 0x11), b(16, 0x22);
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t length;
    };
    // Each case misses the offered range of b, which is its address with length 16. The 15-byte
    // case lies wholly inside that range and is still refused: a returned region has to match an
    // offered one exactly, not merely fit within it.
    const Case cases[] = {
        {"another address", AddressOf(b) + 1, 16},
        {"a longer range", AddressOf(b), 17},
        {"a shorter range", AddressOf(b), 15},
        {"memory never offered", 0x1000, 16},
    };
    for (const auto& c : cases) {
        Memory memory[] = {{a.data(), a.size(), false, true}, {b.data(), b.size(), false, true}};
        auto call = host.async([&] { return device.control(0x40, {}, 0, memory); });
        const auto request = host.receive();
        wire::ControlReply reply;
        // The first region is fine; the second is not, and neither may be written.
        reply.regions.push_back({AddressOf(a), 16, 0, std::vector<uint8_t>(16, 0xAA)});
        // The bad region comes second on purpose. A library that copied each region as it checked
        // it would already have put 0xAA into a before it reached this one, so the whole list has
        // to be checked before the first copy.
        reply.regions.push_back({c.address, c.length, 0, std::vector<uint8_t>(c.length, 0xBB)});
        host.reply(request, 0, ControlFields(reply));
        EXPECT_THROW((void)call.get(), Error) << c.name;
        EXPECT_EQ(a, std::vector<uint8_t>(16, 0x11)) << c.name;
        EXPECT_EQ(b, std::vector<uint8_t>(16, 0x22)) << c.name;
    }
}

TEST(PassThroughTest, AFailedRequestReportsNoCommandResult) {
    Device device;
    FakeHost host;
    device = OpenDevice(host, 4);
    std::vector<uint8_t> data(8);
    const uint8_t cdb[] = {0x00, 0, 0, 0, 0, 0};
    auto call = host.async([&] { return device.scsi(cdb, data, false); });
    // The failed status comes with an empty output, so there is no record to take a SCSI result
    // from and the result's fields must keep their empty values.
    host.reply(host.receive(), 0xC000000D, ControlFields({}));
    const auto result = call.get();
    EXPECT_EQ(result.status, 0xC000000Du);
    EXPECT_EQ(result.srbStatus, 0);
    EXPECT_TRUE(result.sense.empty());
    EXPECT_FALSE(result.good());

    // These calls run on the test's own thread with nobody to answer them, so they must throw
    // before a request is sent. The poll below confirms that nothing went out.
    EXPECT_THROW((void)device.scsi({}, data, false), Error) << "no CDB";
    EXPECT_THROW((void)device.scsi(std::vector<uint8_t>(17), data, false), Error) << "17 bytes";
    EXPECT_FALSE(host.poll().has_value());
}

} // namespace
} // namespace kilnar_test
