// Streams: the event log and the trace arrive in batches; a follow ends when its sink says so
// or when it is stopped, and the host is told to end the stream either way.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "fake_host.h"

namespace kilnar_test {
namespace {

using namespace kilnar;

// The Cancel the library sends for the stream `request` started.
void ExpectCancelOf(FakeHost& host, const HostRequest& request) {
    // Takes the next message the host has, so the stream's own request must have been received
    // before this is called.
    const auto cancel = host.receive();
    EXPECT_EQ(cancel.op(), wire::Op::Cancel);
    uint32_t id = 0;
    auto r = cancel.fields();
    EXPECT_TRUE(r.u32(id) && r.atEnd());
    // The stream to end is named in the Cancel's body; the Cancel's own header id is not what is
    // compared here.
    EXPECT_EQ(id, request.header.id);
}

TEST(StreamTest, TraceGathersEveryBatchUpToTheLast) {
    FakeHost host;
    uint64_t next = 0;
    auto call = host.async([&] { return host.client().trace(5, next); });
    const auto request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::Trace);
    uint64_t from = 0;
    // Starts at 1 so that a field left unread cannot pass for the expected 0.
    uint8_t follow = 1;
    auto r = request.fields();
    EXPECT_TRUE(r.u64(from) && r.u8(follow) && r.atEnd());
    EXPECT_EQ(from, 5u);
    EXPECT_EQ(follow, 0);
    // kReplyMore keeps the call waiting for another batch; the reply after it has no such flag and
    // so ends the trace.
    host.reply(request, 0, TraceBatch(7, {"a\n", "b\n"}), wire::kReplyMore);
    host.reply(request, 0, TraceBatch(8, {"c\n"}));
    EXPECT_EQ(call.get(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
    // The position comes from the last batch, 8, and not from the first one's 7. It is read only
    // after get(), when the call has finished with the reference.
    EXPECT_EQ(next, 8u);
}

TEST(StreamTest, AFollowEndsWhenTheSinkSaysSo) {
    FakeHost host;
    std::vector<std::string> seen;
    auto call = host.async([&] {
        host.client().followTrace(0, [&](const std::string& line) {
            seen.push_back(line);
            return seen.size() < 3;
        });
    });
    const auto request = host.receive();
    host.reply(request, 0, TraceBatch(2, {"1", "2"}), wire::kReplyMore);
    // Carries two lines more than the sink accepts, so "4" and "5" must be dropped though they
    // arrived in the same batch as "3". The flag still promises more, which leaves the sink as the
    // only reason to end.
    host.reply(request, 0, TraceBatch(5, {"3", "4", "5"}), wire::kReplyMore);
    call.get();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    // Also takes the Cancel out of the way: otherwise the receive() for the devices request below
    // would get it instead.
    ExpectCancelOf(host, request);
    // The host's late replies to the ended stream are dropped, and the client goes on.
    host.reply(request, 0, TraceBatch(6, {"6"}), wire::kReplyMore);
    auto devices = host.async([&] { return host.client().devices(); });
    host.reply(host.receive(), 0, JsonField("[]"));
    EXPECT_TRUE(devices.get().empty());
}

TEST(StreamTest, AFollowEndsWhenStoppedWhileNothingArrives) {
    FakeHost host;
    std::stop_source stop;
    auto call = host.async([&] {
        // The sink accepts everything and the host sends no batch, so only the stop token can end
        // this call.
        host.client().followEvents(
            3, [](const EventEntry&) { return true; }, stop.get_token());
    });
    const auto request = host.receive();
    EXPECT_EQ(request.op(), wire::Op::Events);
    // Comes after receive(), so the stop meets a stream that has already been requested.
    stop.request_stop();
    // Returns although the host has answered neither the stream nor the Cancel.
    call.get();
    ExpectCancelOf(host, request);
}

TEST(StreamTest, ARefusedStreamThrowsWithTheHostsText) {
    FakeHost host;
    auto call = host.async([&] { return host.client().events(); });
    // The refusal is a single final reply with a status, no fields and a text; the error must show
    // both the status by name and the text.
    host.reply(host.receive(), 0xC0000022, {}, 0, "not for you");
    try {
        (void)call.get();
        ADD_FAILURE() << "no Error";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("STATUS_ACCESS_DENIED"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("not for you"), std::string::npos);
    }
}

TEST(StreamTest, EventsAndDevicesReadTheHostsJson) {
    FakeHost host;
    auto events = host.async([&] { return host.client().events(); });
    const auto request = host.receive();
    // In the raw string the doubled backslashes are JSON escapes, each read as one backslash.
    // 1076494337 is 0x402A0001, and 4294967295 fits only an unsigned 32-bit value.
    host.reply(request, 0, JsonField(R"([{"sequence": 4, "time": "2026-01-02T03:04:05.006Z",
                 "source": "Kilnar", "device": "\\Device\\VeVaveru0", "code": 1076494337,
                 "severity": "informational", "text": "started", "dump": [1, 4294967295]}])"),
               wire::kReplyMore);
    // Has only a sequence: keys that are absent leave their members empty instead of failing the
    // call.
    host.reply(request, 0, JsonField(R"([{"sequence": 5}])"));
    const auto entries = events.get();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sequence, 4u);
    EXPECT_EQ(entries[0].time, "2026-01-02T03:04:05.006Z");
    EXPECT_EQ(entries[0].device, "\\Device\\VeVaveru0");
    EXPECT_EQ(entries[0].code, 0x402A0001u);
    EXPECT_EQ(entries[0].severity, "informational");
    EXPECT_EQ(entries[0].dump, (std::vector<uint32_t>{1, 0xFFFFFFFF}));
    EXPECT_EQ(entries[1].sequence, 5u);
    EXPECT_TRUE(entries[1].text.empty());

    auto devices = host.async([&] { return host.client().devices(); });
    host.reply(host.receive(), 0,
               JsonField(R"([{"number": 1, "name": "\\Device\\VeVaveru1", "kind": "recorder",
                 "state": "started", "link": "\\??\\SCSI#x", "hardwareIds": ["A", "B"],
                 "vendor": "V", "product": "P", "revision": "R", "target": "rec1",
                 "targetKind": "emulated-recorder", "startStatus": 3221225473},
                {"number": null, "name": "", "kind": "unbound"}])"));
    const auto list = devices.get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].number, std::optional<unsigned>(1));
    EXPECT_EQ(list[0].hardwareIds, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(list[0].targetKind, "emulated-recorder");
    // 3221225473 in the JSON, a value too large for a signed 32-bit integer.
    EXPECT_EQ(list[0].startStatus, 0xC0000001u);
    // A null number is read as no number, not as 0.
    EXPECT_FALSE(list[1].number.has_value());
    EXPECT_EQ(list[1].kind, "unbound");
}

TEST(StreamTest, JsonThatIsNotTheHostsIsAnError) {
    // In order: text that does not parse, an object in place of the array, elements that are not
    // objects, a number as name, and a string where a list belongs.
    const char* cases[] = {
        "not json",
        R"({"number": 1})",
        R"([1, 2])",
        R"([{"name": 7}])",
        R"([{"hardwareIds": "one"}])",
    };
    // One host serves all the cases, so each bad answer may fail only its own call and must leave
    // the connection usable for the next.
    FakeHost host;
    for (const char* json : cases) {
        auto devices = host.async([&] { return host.client().devices(); });
        host.reply(host.receive(), 0, JsonField(json));
        EXPECT_THROW((void)devices.get(), Error) << json;
    }
}

TEST(StreamTest, InterfacesSendTheGuidAndReadTheLinks) {
    FakeHost host;
    auto call =
        host.async([&] { return host.client().interfaces(GUID_KILNAR_CACHE_DRIVE_INTERFACE); });
    const auto request = host.receive();
    // The GUID travels in its memory layout: the first three groups are little-endian, so 91 1E 18
    // B1 is 0xB1181E91, and the last eight bytes keep their order. Nothing follows it in the body.
    EXPECT_EQ(request.body, (std::vector<uint8_t>{0x91, 0x1E, 0x18, 0xB1, 0x71, 0xB9, 0xD4, 0x11,
                                                  0xB7, 0x63, 0x00, 0x00, 0xC0, 0xFE, 0x1D, 0x9E}));
    wire::Writer w;
    // A count first, then for each link its string and a byte that is 1 when it is enabled.
    w.u32(2).string("link0").u8(1).string("link1").u8(0);
    host.reply(request, 0, w.data());
    const auto links = call.get();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].link, "link0");
    EXPECT_TRUE(links[0].enabled);
    EXPECT_EQ(links[1].link, "link1");
    EXPECT_FALSE(links[1].enabled);
}

} // namespace
} // namespace kilnar_test
