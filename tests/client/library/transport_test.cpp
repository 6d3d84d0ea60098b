// libkilnar's transport against a host played by the test: replies reach the caller that waits
// for them whatever their order, a lost connection wakes every caller, and requests too large
// for one message never leave the process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "fake_host.h"

namespace kilnar_test {
namespace {

using namespace kilnar;

TEST(TransportTest, RepliesReachTheirCallersInAnyOrder) {
    Device device; // outlives the host, so its close meets a closed connection
    FakeHost host;
    device = OpenDevice(host, 5);
    constexpr uint32_t kCallers = 4;
    std::vector<Pending<ControlResult>> results;
    for (uint32_t i = 0; i < kCallers; ++i) {
        results.push_back(host.async([&device, i] {
            const uint8_t input[] = {uint8_t(i)};
            return device.control(0x100 + i, input, 8);
        }));
    }
    // Every call is in flight before the first answer, and the last asked is answered first.
    std::vector<HostRequest> requests;
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < kCallers; ++i) {
        requests.push_back(host.receive());
        ids.insert(requests.back().header.id);
    }
    EXPECT_EQ(ids.size(), kCallers) << "each request has an id of its own";
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        const auto control = ReadControl(*it);
        EXPECT_EQ(control.handle, 5u);
        wire::ControlReply reply;
        reply.information = control.code;
        reply.output = {control.input.at(0), uint8_t(control.code)};
        host.reply(*it, 0, ControlFields(reply));
    }
    for (uint32_t i = 0; i < kCallers; ++i) {
        const auto result = results[i].get();
        EXPECT_EQ(result.information, 0x100 + i);
        EXPECT_EQ(result.output, (std::vector<uint8_t>{uint8_t(i), uint8_t(0x100 + i)}));
    }
}

TEST(TransportTest, ConnectionLossWakesEveryWaiterWithError) {
    Device device;
    FakeHost host;
    device = OpenDevice(host, 1);
    std::atomic<int> errors = 0;
    auto expectError = [&errors, &host](auto call) {
        return host.async([&errors, call] {
            try {
                call();
            } catch (const Error&) {
                ++errors;
            }
        });
    };
    std::vector<Pending<void>> waiters;
    waiters.push_back(expectError([&] { (void)device.control(0x10, {}, 0); }));
    waiters.push_back(expectError([&] { (void)host.client().devices(); }));
    waiters.push_back(expectError(
        [&] { host.client().followTrace(0, [](const std::string&) { return true; }); }));
    for (size_t i = 0; i < waiters.size(); ++i)
        (void)host.receive(); // all of them are waiting for their replies now
    host.hangUp();
    for (auto& waiter : waiters)
        waiter.get();
    EXPECT_EQ(errors, 3);
    // Later requests fail at once instead of waiting for a reply that cannot come.
    EXPECT_THROW((void)host.client().devices(), Error);
    EXPECT_THROW((void)device.control(0x10, {}, 0), Error);
    EXPECT_EQ(device.close(), 0u) << "the host has closed the handle with the connection";
    EXPECT_FALSE(device.isOpen());
}

TEST(TransportTest, RequestsLargerThanAMessageAreRefusedBeforeSending) {
    Device device; // outlives the host, so its close meets a closed connection
    FakeHost host;
    device = OpenDevice(host, 3);
    constexpr size_t kMax = wire::kMaxDataBytes;
    std::vector<uint8_t> big(kMax + 1);
    std::vector<uint8_t> half(kMax / 2 + 1);
    struct Case {
        const char* name;
        size_t input;
        uint32_t outputLength;
        std::vector<Memory> memory;
    };
    const Case cases[] = {
        {"input", kMax + 1, 0, {}},
        {"output", 0, uint32_t(kMax + 1), {}},
        {"one region", 0, 0, {{big.data(), big.size(), true, false}}},
        {"input and a readable region", half.size(), 0, {{half.data(), half.size(), true, false}}},
        {"output and a writable region",
         0,
         uint32_t(half.size()),
         {{half.data(), half.size(), false, true}}},
        {"65 regions", 0, 0, std::vector<Memory>(65, Memory{half.data(), 1, true, false})},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> input(c.input);
        EXPECT_THROW((void)device.control(0x20, input, c.outputLength, c.memory), Error) << c.name;
        EXPECT_FALSE(host.poll().has_value()) << c.name << ": nothing may be sent";
    }
    // Right at the limit both ways, the request goes out.
    auto sent = host.async([&] {
        const std::vector<uint8_t> input(kMax / 2);
        Memory region{half.data(), kMax / 2, true, true};
        return device.control(0x20, input, uint32_t(kMax / 2), std::span(&region, 1)).status;
    });
    const auto request = host.receive();
    EXPECT_EQ(ReadControl(request).input.size(), kMax / 2);
    host.reply(request, 0xC0000010);
    EXPECT_EQ(sent.get(), 0xC0000010u);
}

TEST(TransportTest, AMalformedReplyFailsOnlyItsCall) {
    Device device; // outlives the host, so its close meets a closed connection
    FakeHost host;
    device = OpenDevice(host, 2);
    wire::ControlReply tooMuch;
    tooMuch.output.resize(9);
    const auto tooMuchFields = ControlFields(tooMuch);
    auto cut = ControlFields(tooMuch);
    cut.resize(cut.size() - 3);
    auto trailing = ControlFields(wire::ControlReply{});
    trailing.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> fields;
    };
    const Case cases[] = {
        {"fields cut short", cut},
        {"a byte after the fields", trailing},
        {"more output than asked for", tooMuchFields},
    };
    for (const auto& c : cases) {
        auto call = host.async([&] { return device.control(0x30, {}, 8); });
        host.reply(host.receive(), 0, c.fields);
        EXPECT_THROW((void)call.get(), Error) << c.name;
    }
    // The connection itself is sound: the next request works.
    auto call = host.async([&] { return device.control(0x30, {}, 8); });
    wire::ControlReply fine;
    fine.information = 1;
    fine.output = {7};
    host.reply(host.receive(), 0, ControlFields(fine));
    EXPECT_EQ(call.get().output, std::vector<uint8_t>{7});
}

TEST(TransportTest, AMalformedMessageEndsTheConnection) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(const HostRequest&)> packet;
    };
    const Case cases[] = {
        {"bad magic",
         [](const HostRequest& r) {
             auto p = wire::Frame(uint16_t(r.header.op | wire::kReplyBit), r.header.id, {});
             p[0] ^= 0xFF;
             return p;
         }},
        {"no reply bit",
         [](const HostRequest& r) {
             wire::Writer w;
             wire::WriteReplyPrefix(w, {});
             return wire::Frame(r.header.op, r.header.id, w.data());
         }},
        {"a reply of another kind",
         [](const HostRequest& r) {
             wire::Writer w;
             wire::WriteReplyPrefix(w, {});
             return wire::Frame(uint16_t(wire::Op::Trace) | wire::kReplyBit, r.header.id, w.data());
         }},
        {"a prefix cut short",
         [](const HostRequest& r) {
             const std::vector<uint8_t> body = {0, 0, 0};
             return wire::Frame(uint16_t(r.header.op | wire::kReplyBit), r.header.id, body);
         }},
    };
    for (const auto& c : cases) {
        FakeHost host;
        auto call = host.async([&] { return host.client().devices(); });
        host.sendRaw(c.packet(host.receive()));
        EXPECT_THROW((void)call.get(), Error) << c.name;
        EXPECT_THROW((void)host.client().devices(), Error) << c.name << ": the connection is over";
    }
}

TEST(TransportTest, RepliesToUnknownIdsAreIgnored) {
    FakeHost host;
    auto call = host.async([&] { return host.client().devices(); });
    const auto request = host.receive();
    HostRequest stranger = request;
    stranger.header.id += 1000;
    host.reply(stranger, 0xC0000001);
    wire::Writer w;
    w.string("[]");
    host.reply(request, 0, w.data());
    EXPECT_TRUE(call.get().empty());
}

// A host that refuses a connection says why and closes it: the first request, even one that
// finds the socket already closed, fails with the host's reason.
TEST(TransportTest, ARefusedConnectionFailsWithTheHostsReason) {
    FakeHost host;
    wire::Writer w;
    wire::WriteReplyPrefix(
        w, {uint32_t(0xC000009A), 0, "connection refused: uid 7 has 16 connections"});
    host.sendRaw(wire::Frame(wire::kReplyBit, wire::kConnectionId, w.data()));
    host.hangUp();
    try {
        (void)host.client().devices();
        ADD_FAILURE() << "a request on a refused connection succeeded";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("uid 7 has 16 connections"), std::string::npos)
            << error.what();
    }
}

// A caller waiting for its one reply reads the socket itself; what it reads for others on the
// way reaches them, and once it has its reply, the stream it read for goes on without it.
TEST(TransportTest, RepliesReadByAnotherCallerReachTheirStream) {
    FakeHost host;
    auto devices = host.async([&] { return host.client().devices(); });
    const auto devicesRequest = host.receive(); // its caller reads from now on
    std::vector<std::string> lines;
    auto follow = host.async([&] {
        host.client().followTrace(0, [&](const std::string& line) {
            lines.push_back(line);
            return lines.size() < 3;
        });
    });
    const auto traceRequest = host.receive();
    ASSERT_EQ(traceRequest.op(), wire::Op::Trace);
    host.reply(traceRequest, 0, TraceBatch(1, {"1"}), wire::kReplyMore);
    host.reply(devicesRequest, 0, JsonField("[]"));
    EXPECT_TRUE(devices.get().empty());
    host.reply(traceRequest, 0, TraceBatch(3, {"2", "3"}), wire::kReplyMore);
    follow.get();
    EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3"}));
}

} // namespace
} // namespace kilnar_test
