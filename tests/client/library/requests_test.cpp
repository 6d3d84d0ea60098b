// Typed requests and the device handle: each typed call sends its control code with its
// record's bytes and reads back what the driver returns; a Device closes its handle once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>

#include "fake_host.h"

namespace kilnar_test {
namespace {

using namespace kilnar;

// Gives the record's memory as it stands, including fields the test never set. The samples
// therefore start from {}, which makes the unset fields zero on both sides of the comparison.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    const auto* at = reinterpret_cast<const uint8_t*>(&record);
    return {at, at + sizeof(Record)};
}

// One typed call and the control request it must produce. The input is the exact byte string
// expected, and outputLength is the room the call must offer for the driver's answer.
struct TypedCase {
    const char* name;
    std::function<uint32_t(Device&)> call;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outputLength;
};

// Built twice per run, once inside the call and once for the expected bytes, so it must give the
// same record each time. The {} also clears the part of fileName behind the terminator, which
// strcpy leaves alone.
RECORD_DISC_REQUEST SampleJob() {
    RECORD_DISC_REQUEST job{};
    std::strcpy(job.fileName, "\\??\\E:\\image.iso");
    job.numTracks = 1;
    job.tracks[0] = {1, 2048, 0, 0, 100};
    return job;
}
RECORD_DISC_EX_REQUEST SampleJobEx() {
    RECORD_DISC_EX_REQUEST job{};
    std::strcpy(job.fileName, "\\??\\E:\\track.bin");
    job.fileOffsetBase = 0x800;
    job.track = {2, 2352, 0, 0, 10};
    return job;
}
RECORD_DISC_EX2_REQUEST SampleJobEx2() {
    RECORD_DISC_EX2_REQUEST job{};
    std::strcpy(job.fileName, "\\??\\E:\\a rather long name.iso");
    job.refillPercent = 50;
    return job;
}

TEST(RequestsTest, EachTypedCallSendsItsCodeAndRecord) {
    RECORDING_STATUS abortInput{};
    abortInput.bAbortRequest = 1;
    // Written out by hand to pin the 8-byte layout: the drive letter sits at offset 4 and the
    // 16-bit value at offset 6, low byte first, so 0x1234 becomes 0x34, 0x12.
    const std::vector<uint8_t> cacheDrive = {0, 0, 0, 0, 'F', 0, 0x34, 0x12};
    // The same layout with the value left at zero. The lower-case letter must arrive as the caller
    // gave it.
    const std::vector<uint8_t> bindOnly = {0, 0, 0, 0, 'g', 0, 0, 0};
    const TypedCase cases[] = {
        {"parameters",
         [](Device& d) {
             RECORDER_PARAMETERS p{};
             return d.queryParameters(p);
         },
         IOCTL_CDRECORDER_QUERY_PARAMETERS,
         {},
         sizeof(RECORDER_PARAMETERS)},
        {"allocate cache",
         [](Device& d) {
             uint32_t held = 0;
             // The amount asked for goes out as a 4-byte integer, 40 becoming {40, 0, 0, 0}, and 4
             // bytes are offered for the amount the driver actually holds.
             return d.allocateCache(40, held);
         },
         IOCTL_CDRECORDER_ALLOCATE_CACHE,
         {40, 0, 0, 0},
         4},
        {"deallocate cache",
         [](Device& d) { return d.deallocateCache(); },
         IOCTL_CDRECORDER_DEALLOCATE_CACHE,
         {},
         0},
        {"record disc", [](Device& d) { return d.recordDisc(SampleJob()); },
         IOCTL_CDRECORDER_RECORD_DISC, Bytes(SampleJob()), 0},
        {"record disc ex", [](Device& d) { return d.recordDiscEx(SampleJobEx()); },
         IOCTL_CDRECORDER_RECORD_DISC_EX, Bytes(SampleJobEx()), 0},
        {"record disc ex2", [](Device& d) { return d.recordDiscEx2(SampleJobEx2()); },
         IOCTL_CDRECORDER_RECORD_DISC_EX2, Bytes(SampleJobEx2()), 0},
        {"status",
         [](Device& d) {
             RECORDING_STATUS s{};
             // The record travels both ways: the caller's copy is sent as input, and the same size
             // is offered for the answer.
             return d.recordingStatus(s);
         },
         IOCTL_CDRECORDER_RECORDING_STATUS, Bytes(RECORDING_STATUS{}), sizeof(RECORDING_STATUS)},
        {"status with abort",
         [](Device& d) {
             RECORDING_STATUS s{};
             // The caller's record is all zero here too; the second argument alone has to set the
             // abort flag in what is sent.
             return d.recordingStatus(s, true);
         },
         IOCTL_CDRECORDER_RECORDING_STATUS, Bytes(abortInput), sizeof(RECORDING_STATUS)},
        {"create cache drive", [](Device& d) { return d.createCacheDrive('F', 0x1234); },
         IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, cacheDrive, 0},
        {"init cache lock", [](Device& d) { return d.initCacheLock('g'); },
         IOCTL_CDRECORDER_INIT_CACHE_LOCK, bindOnly, 0},
        {"lock cache drive",
         [](Device& d) { return d.lockCacheDrive(); },
         IOCTL_CDRECORDER_LOCK_CACHE_DRIVE,
         {},
         0},
        {"unlock cache drive",
         [](Device& d) { return d.unlockCacheDrive(); },
         IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE,
         {},
         0},
    };
    // Outlives the host, as the reverse order of destruction requires: the connection is gone
    // before the handle, which this test leaves open, is given up.
    Device device;
    FakeHost host;
    device = OpenDevice(host, 11);
    for (const auto& c : cases) {
        auto call = host.async([&] { return c.call(device); });
        const auto request = host.receive();
        const auto control = ReadControl(request);
        EXPECT_EQ(control.handle, 11u) << c.name;
        EXPECT_EQ(control.code, c.code) << c.name;
        EXPECT_EQ(control.input, c.input) << c.name;
        EXPECT_EQ(control.outputLength, c.outputLength) << c.name;
        EXPECT_TRUE(control.regions.empty()) << c.name;
        // A status that is neither zero nor a success shows that the typed calls return it instead
        // of throwing. The reply has no output, so calls that offered room for a record must also
        // cope with getting nothing back.
        host.reply(request, 0x80000011, ControlFields({}));
        EXPECT_EQ(call.get(), 0x80000011u) << c.name << ": the driver's status comes back";
    }
}

TEST(RequestsTest, TypedCallsReadBackWhatTheDriverReturned) {
    Device device;
    FakeHost host;
    device = OpenDevice(host, 1);

    RECORDING_STATUS status;
    // A recognisable fill, so that bytes the reply did not cover can be told from bytes it set to
    // zero.
    std::memset(&status, 0x5A, sizeof(status));
    auto call = host.async([&] { return device.recordingStatus(status); });
    // A partial copy: only the first 16 bytes come back; the rest keep the caller's bytes.
    wire::ControlReply reply;
    reply.information = 16;
    // Bytes 8 to 11 give blocksWritten 0x10 and bytes 12 to 15 give queueLevel 3. The output ends
    // there, so queueCapacity still reads 0x5A5A5A5A.
    reply.output = {0, 0, 0, 0, 1, 1, 0, 0, 0x10, 0, 0, 0, 3, 0, 0, 0};
    host.reply(host.receive(), 0, ControlFields(reply));
    EXPECT_EQ(call.get(), 0u);
    EXPECT_EQ(status.bAbortRequest, 1);
    EXPECT_EQ(status.blocksWritten, 0x10u);
    EXPECT_EQ(status.queueLevel, 3u);
    EXPECT_EQ(status.queueCapacity, 0x5A5A5A5Au);

    // Starts at a value found in neither the request nor the reply. The driver grants 96 of the
    // 100 asked for, and the caller must see the granted amount.
    uint32_t held = 7;
    auto allocate = host.async([&] { return device.allocateCache(100, held); });
    // Only the output is replaced: information still says 16 from the first reply, yet the call
    // must take its value from these four bytes.
    reply.output = {96, 0, 0, 0};
    host.reply(host.receive(), 0, ControlFields(reply));
    EXPECT_EQ(allocate.get(), 0u);
    EXPECT_EQ(held, 96u);

    RECORDER_PROPERTIES properties{};
    auto property = host.async([&] { return device.queryProperty(0x10, properties); });
    const auto request = host.receive();
    const auto control = ReadControl(request);
    EXPECT_EQ(control.input.size(), sizeof(RECORDER_PROPERTIES));
    EXPECT_EQ(control.input.at(4), 0x10) << "the property asked for travels in the record";
    EXPECT_EQ(control.outputLength, sizeof(RECORDER_PROPERTIES));
    // The answer starts as an echo of the request's record, so the property number comes back
    // unchanged and only the length and the data need filling in.
    reply.output = control.input;
    reply.output[0] = 6; // propertyLength
    // Offset 0x18 is where propertyData begins in the record.
    reply.output[0x18] = 'K';
    host.reply(request, 0, ControlFields(reply));
    EXPECT_EQ(property.get(), 0u);
    EXPECT_EQ(properties.propertyLength, 6u);
    EXPECT_EQ(properties.property, 0x10u);
    EXPECT_EQ(properties.propertyData[0], 'K');
}

TEST(RequestsTest, ADeviceClosesItsHandleOnceWhenItGoes) {
    FakeHost host;
    // Held by pointer so that the moved-from Device can be destroyed at a chosen moment, before
    // the handle's real owner goes.
    auto device = std::make_unique<Device>(OpenDevice(host, 21));
    Device moved = std::move(*device);
    EXPECT_FALSE(device->isOpen());
    device.reset(); // a moved-from Device sends nothing
    // The destructor ran on this thread, so a request it had sent would already be queued and a
    // poll that does not wait is enough.
    EXPECT_FALSE(host.poll().has_value());

    // The handle moves into a local whose destructor runs as the lambda ends. That happens on the
    // other thread because the close is a request this thread has to answer.
    auto closed = host.async([&] { Device gone = std::move(moved); });
    const auto request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::Close);
    uint32_t handle = 0;
    auto r = request.fields();
    EXPECT_TRUE(r.u32(handle) && r.atEnd());
    EXPECT_EQ(handle, 21u);
    host.reply(request, 0);
    // Waits until the destructor has finished, so that the poll below would also see a second
    // close sent after the reply.
    closed.get();
    EXPECT_FALSE(host.poll().has_value()) << "closed once";
}

TEST(RequestsTest, OpenReturnsTheRefusalOrThrowsItByName) {
    FakeHost host;
    Device device;
    // This overload takes the Device as an out parameter and returns the host's status, leaving
    // the Device closed on refusal. The one-argument overload below has no status to return and
    // throws instead.
    auto refused = host.async([&] { return host.client().open("7", device); });
    host.reply(host.receive(), 0xC0000034);
    EXPECT_EQ(refused.get(), 0xC0000034u);
    EXPECT_FALSE(device.isOpen());

    auto thrown = host.async([&] { return host.client().open("7"); });
    host.reply(host.receive(), 0xC0000034);
    // Caught by hand because the text matters: it must contain the status's name, not just its
    // number. The exception is thrown on the call's thread and raised again here by get().
    try {
        (void)thrown.get();
        ADD_FAILURE() << "no Error";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos)
            << error.what();
    }
}

} // namespace
} // namespace kilnar_test
