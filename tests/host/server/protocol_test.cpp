// The connection itself: malformed messages close only their own connection and are counted
// and traced; harmless oddities are ignored; requests run side by side, at most kMaxInFlight.
#include <random>

#include "server_fixture.h"
#include "targets/fault_rule.h"

namespace kilnar_test {
namespace {

// Every frame made here carries request id 7. Without a body the result is a header alone, which
// is a complete message for an op such as Devices.
std::vector<uint8_t> Framed(wire::Op op, std::vector<uint8_t> body = {}) {
    return wire::Frame(uint16_t(op), 7, body);
}

// A header's fields written over a good frame.
std::vector<uint8_t> Patched(std::vector<uint8_t> packet, size_t at, std::vector<uint8_t> bytes) {
    // Overwrites in place, so the packet keeps its size and `at` plus the new bytes must fit
    // inside it. One byte is enough to spoil a little-endian field: 'X' (0x58) at offset 0 changes
    // only the lowest byte of the magic, which the host then reports as 0x524E4C58.
    std::copy(bytes.begin(), bytes.end(), packet.begin() + ptrdiff_t(at));
    return packet;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> packet, size_t length) {
    // Cuts only while `length` is below the packet's size; a larger value would pad with zeros
    // instead.
    packet.resize(length);
    return packet;
}

std::vector<uint8_t> RandomBytes(size_t count) {
    // The seed is fixed, so each run sends the same bytes and a failure can be repeated.
    std::mt19937 random(20261215);
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes)
        byte = uint8_t(random());
    // Needs a `count` of at least 1.
    bytes[0] = 0x00; // never the magic by chance
    return bytes;
}

class ProtocolTest : public ServerFixture {};

TEST_F(ProtocolTest, AMalformedMessageClosesOnlyItsConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::string why;
    };
    wire::Region unreadable = WritableRegion(kClientBuffer, 16);
    unreadable.access = wire::kRegionRead; // readable, but without its bytes
    // Handle and code keep their defaults, because the message has to be refused while its fields
    // are parsed, before either is used.
    wire::ControlRequest badControl;
    badControl.regions.push_back(unreadable);
    wire::Writer controlBody;
    wire::WriteControlRequest(controlBody, badControl);
    // Access 0 on a huge region: neither the driver's nor the host's to fill.
    wire::ControlRequest noAccess;
    wire::Region inaccessible = WritableRegion(kClientBuffer, 256u << 20);
    inaccessible.access = 0;
    noAccess.regions.push_back(inaccessible);
    wire::Writer noAccessBody;
    wire::WriteControlRequest(noAccessBody, noAccess);
    wire::Region unknownAccess = WritableRegion(kClientBuffer, 16);
    unknownAccess.access = 4;
    wire::ControlRequest oddAccess;
    oddAccess.regions.push_back(unknownAccess);
    wire::Writer oddAccessBody;
    wire::WriteControlRequest(oddAccessBody, oddAccess);
    // The header counts towards the limit: a body of the maximum plus 1 less the header makes a
    // frame exactly one byte too long, the 196609 bytes the trace line names.
    std::vector<uint8_t> oversized = Framed(
        wire::Op::Devices, std::vector<uint8_t>(wire::kMaxMessageBytes + 1 - wire::kHeaderBytes));

    // Each packet is wrong in one way, so `why` can name the check that caught it. For the length
    // mismatch, StringBody("0") is a 4-byte length and one character, 5 bytes, while the patched
    // field says 99. The truncated field announces 100 characters and brings 3; the trailing byte
    // follows a complete 4-byte handle.
    const Case cases[] = {
        {"bad magic", Patched(Framed(wire::Op::Devices), 0, {'X'}), "bad magic 0x524E4C58"},
        {"wrong version", Patched(Framed(wire::Op::Devices), 4, {2, 0}), "unsupported version 2"},
        {"length mismatch", Patched(Framed(wire::Op::Open, StringBody("0")), 12, {99}),
         "length field of 99 bytes with 5 bytes after the header"},
        {"truncated header", Truncated(Framed(wire::Op::Devices), 10),
         "truncated header of 10 bytes"},
        {"truncated field", Framed(wire::Op::Open, {100, 0, 0, 0, 'r', 'e', 'c'}),
         "malformed fields of Open"},
        {"trailing bytes", Framed(wire::Op::Close, {1, 0, 0, 0, 0}), "trailing bytes after Close"},
        {"oversized", oversized, "oversized message of 196609 bytes"},
        {"unknown op", wire::Frame(99, 7, {}), "unknown op 99"},
        {"random bytes", RandomBytes(40), "bad magic"},
        {"malformed cancel", Framed(wire::Op::Cancel, {1, 2}), "malformed Cancel"},
        {"readable region without bytes", Framed(wire::Op::Control, controlBody.take()),
         "malformed fields of Control"},
        {"region without access", Framed(wire::Op::Control, noAccessBody.take()),
         "malformed fields of Control"},
        {"region with an unknown access bit", Framed(wire::Op::Control, oddAccessBody.take()),
         "malformed fields of Control"},
    };
    // Opened once, ahead of the loop, so the same connection and handle have to outlive every
    // malformed message.
    auto bystander = connect();
    const uint32_t handle = open(*bystander, "rec0");
    ASSERT_NE(handle, 0u);
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a line traced for an earlier one from satisfying
        // this check.
        const nt::TraceCapture trace;
        const auto before = server_->counters();
        auto victim = connect();
        // Connections are numbered in the order they are accepted, so with 1 counted before, the
        // victim is number 2. This holds only while nothing else connects between reading the
        // counters and here.
        const uint64_t number = before.connections + 1;
        ASSERT_TRUE(victim->sendRaw(c.packet)) << c.name;
        // The close is awaited before the counter and the trace are looked at.
        EXPECT_TRUE(victim->closedByServer()) << c.name;
        EXPECT_EQ(server_->counters().malformed, before.malformed + 1) << c.name;
        EXPECT_TRUE(
            trace.contains("kilnard: connection " + std::to_string(number) + " closed: " + c.why))
            << c.name << ": " << trace.text();
        // The other connection and its handle are untouched.
        wire::ControlRequest query;
        query.handle = handle;
        query.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
        query.outputLength = 20;
        EXPECT_EQ(control(*bystander, query).status, uint32_t(STATUS_SUCCESS)) << c.name;
    }
}

TEST_F(ProtocolTest, StrayRepliesAndCancelsOfUnknownIdsAreHarmless) {
    auto client = connect();
    const auto before = server_->counters();
    wire::Writer prefix;
    wire::WriteReplyPrefix(prefix, {});
    // The reply bit turns a Devices request into a reply, to an id the host never asked anything
    // with.
    ASSERT_TRUE(client->sendRaw(
        wire::Frame(uint16_t(wire::Op::Devices) | wire::kReplyBit, 3, prefix.data())));
    ASSERT_TRUE(client->send(wire::Op::Cancel, 4, Body([](wire::Writer& w) { w.u32(12345); })));
    // Sent last on the same connection, so its answer also shows that the host got past the two
    // messages before it.
    const auto reply = client->call(wire::Op::Devices);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(server_->counters().malformed, before.malformed);
    EXPECT_EQ(server_->counters().requests, before.requests + 1) << "only the device list ran";
}

TEST_F(ProtocolTest, ARequestWaitingInTheDriverHoldsUpNoOther) {
    // The drive takes 2000 s of its time (2 s here) to answer INQUIRY, within the command's
    // time-out.
    ASSERT_EQ(
        host_->setFaults("rec0", {targets::FaultRule::delayed(0x12, std::chrono::seconds(2000))})
            .status,
        STATUS_SUCCESS);
    auto client = connect();
    auto other = connect();
    const uint32_t handle = open(*client, "rec0");
    ASSERT_NE(handle, 0u);
    wire::Writer slow;
    // The command's time-out of 4000 s exceeds the 2000 s delay, so the slow request ends in
    // success and not in a time-out.
    wire::WriteControlRequest(
        slow, PassThrough(handle, Operation({0x12, 0, 0, 0, 36, 0}, false, kClientBuffer, 36, 4000),
                          WritableRegion(kClientBuffer, 36)));
    ASSERT_TRUE(client->send(wire::Op::Control, 1, slow.data()));
    wire::ControlRequest query;
    query.handle = handle;
    query.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
    query.outputLength = 20;
    wire::Writer fast;
    wire::WriteControlRequest(fast, query);
    // Both requests are sent before a reply is read, which puts them in flight together on one
    // connection.
    ASSERT_TRUE(client->send(wire::Op::Control, 2, fast.data()));

    // Another connection is served meanwhile, and so is the fast request on this one.
    const auto listed = other->call(wire::Op::Devices);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->prefix.status, uint32_t(STATUS_SUCCESS));
    const auto first = client->receive();
    ASSERT_TRUE(first);
    // The order of the replies is the proof: were requests run one after another, id 1 would
    // arrive first.
    EXPECT_EQ(first->header.id, 2u) << "the fast request answered first";
    const auto second = client->receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.id, 1u);
    EXPECT_EQ(second->prefix.status, uint32_t(STATUS_SUCCESS));
}

TEST_F(ProtocolTest, RequestsBeyondTheCapAreRefusedNotQueued) {
    auto client = connect();
    auto follow = Body([](wire::Writer& w) { w.u64(UINT64_MAX).u8(1); });
    // Followed traces stay in flight until cancelled.
    for (uint32_t id = 1; id <= wire::kMaxInFlight; id++) {
        ASSERT_TRUE(client->send(wire::Op::Trace, id, follow));
        // Reading each first reply before the next send shows that this follow is running and
        // holds its place. Following from UINT64_MAX leaves no existing lines to send, so the
        // reply that comes belongs to the newest id.
        const auto first = client->receive();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->header.id, id);
        ASSERT_TRUE(first->more());
    }
    // One request more than the cap. It gets an error reply and the connection stays open, unlike
    // after a malformed message.
    auto reply = client->call(wire::Op::Devices);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_NE(reply->prefix.error.find("too many requests in flight"), std::string::npos);

    // A cancel has to get through while the connection is full, or no place could be freed. It has
    // no reply of its own: the next message carries id 5, not 999.
    ASSERT_TRUE(client->send(wire::Op::Cancel, 999, Body([](wire::Writer& w) { w.u32(5); })));
    // The stream's last reply is taken before the next call, since its place is free once that
    // reply is sent.
    const auto ended = client->receive();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->header.id, 5u);
    EXPECT_FALSE(ended->more()) << "the cancelled stream's last reply";
    reply = client->call(wire::Op::Devices);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
}

} // namespace
} // namespace kilnar_test
