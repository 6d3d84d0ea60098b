// The event log and the debug trace through the server: read from a sequence number, or
// followed until the client cancels.
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <regex>
#include <thread>

#include "server_fixture.h"

namespace kilnar_test {
namespace {

std::vector<uint8_t> LogBody(uint64_t from, bool follow) {
    return Body([&](wire::Writer& w) { w.u64(from).u8(follow ? 1 : 0); });
}

struct TraceBatch {
    uint64_t next = 0;
    std::vector<std::string> lines;
};

TraceBatch ReadTraceBatch(const WireReply& reply) {
    TraceBatch batch;
    auto r = reply.reader();
    uint32_t count = 0;
    EXPECT_TRUE(r.u64(batch.next) && r.u32(count));
    for (uint32_t i = 0; i < count; i++)
        EXPECT_TRUE(r.string(batch.lines.emplace_back()));
    EXPECT_TRUE(r.atEnd());
    return batch;
}

class LogOpsTest : public ServerFixture {
protected:
    // A request the driver refuses with a trace line that names `length`.
    void provokeTraceLine(uint32_t length) {
        auto client = connect();
        const uint32_t handle = open(*client, "rec0");
        ASSERT_NE(handle, 0u);
        wire::ControlRequest request;
        request.handle = handle;
        request.code = IOCTL_CDRECORDER_EXEC_SCSI_OPERATION;
        request.input.assign(length, 0);
        request.outputLength = 60;
        EXPECT_EQ(control(*client, request).status, uint32_t(STATUS_INVALID_PARAMETER));
        // Closed before the connection ends, so that the close's lines are printed by now.
        const auto closed =
            client->call(wire::Op::Close, Body([&](wire::Writer& w) { w.u32(handle); }));
        EXPECT_EQ(closed->prefix.status, uint32_t(STATUS_SUCCESS));
    }
    static std::string LineFor(uint32_t length) {
        return "Kilnar[0]: CdRecorderExecScsiOperation - invalid UserRequestLength of " +
               std::to_string(length) + ", s/b 60\n";
    }
};

TEST_F(LogOpsTest, TraceIsReadFromASequenceNumberAndFollowedUntilCancelled) {
    provokeTraceLine(7);
    auto client = connect();
    // Everything so far, as printed.
    auto reply = client->call(wire::Op::Trace, LogBody(0, false));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->more());
    auto batch = ReadTraceBatch(*reply);
    EXPECT_EQ(batch.next, nt::System::current().trace().nextSequence());
    EXPECT_NE(std::find(batch.lines.begin(), batch.lines.end(), LineFor(7)), batch.lines.end());
    // From the end on there is nothing yet.
    const uint64_t end = batch.next;
    reply = client->call(wire::Op::Trace, LogBody(end, false));
    batch = ReadTraceBatch(*reply);
    EXPECT_TRUE(batch.lines.empty());
    EXPECT_EQ(batch.next, end);

    // Followed: first what exists (nothing), then each new line as it is printed.
    const uint32_t stream = client->nextId();
    ASSERT_TRUE(client->send(wire::Op::Trace, stream, LogBody(end, true)));
    reply = client->receive();
    ASSERT_TRUE(reply && reply->header.id == stream && reply->more());
    EXPECT_TRUE(ReadTraceBatch(*reply).lines.empty());
    provokeTraceLine(9);
    std::vector<std::string> followed;
    while (std::find(followed.begin(), followed.end(), LineFor(9)) == followed.end()) {
        reply = client->receive();
        ASSERT_TRUE(reply && reply->header.id == stream);
        ASSERT_TRUE(reply->more());
        for (auto& line : ReadTraceBatch(*reply).lines)
            followed.push_back(std::move(line));
    }
    EXPECT_EQ(std::count(followed.begin(), followed.end(), LineFor(7)), 0)
        << "nothing before `end`";

    // Cancelled: the stream's last reply, and the connection serves on.
    ASSERT_TRUE(client->send(wire::Op::Cancel, client->nextId(),
                             Body([&](wire::Writer& w) { w.u32(stream); })));
    do {
        reply = client->receive();
        ASSERT_TRUE(reply && reply->header.id == stream);
    } while (reply->more());
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(client->call(wire::Op::Devices)->prefix.status, uint32_t(STATUS_SUCCESS));
}

// A read longer than what the host takes from the ring at a time still comes whole and in
// order, over as many replies as it needs.
TEST_F(LogOpsTest, ALongTraceIsReadWholeAndInOrder) {
    nt::DebugTrace& trace = nt::System::current().trace();
    const uint64_t from = trace.nextSequence();
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i)
        trace.append("Kilnar[0]: line " + std::to_string(i) + "\n");
    auto client = connect();
    const uint32_t id = client->nextId();
    ASSERT_TRUE(client->send(wire::Op::Trace, id, LogBody(from, false)));
    std::vector<std::string> read;
    uint64_t next = 0;
    for (;;) {
        auto reply = client->receive();
        ASSERT_TRUE(reply && reply->header.id == id);
        auto batch = ReadTraceBatch(*reply);
        next = batch.next;
        for (auto& line : batch.lines)
            if (line.starts_with("Kilnar[0]: line "))
                read.push_back(std::move(line));
        if (!reply->more())
            break;
    }
    ASSERT_EQ(read.size(), size_t(kLines));
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(read[size_t(i)], "Kilnar[0]: line " + std::to_string(i) + "\n") << i;
    EXPECT_GE(next, from + kLines);
}

TEST_F(LogOpsTest, EventsAreJsonWithTheDriversTextsAndAreFollowed) {
    auto client = connect();
    auto reply = client->call(wire::Op::Events, LogBody(0, false));
    ASSERT_TRUE(reply && !reply->more());
    const auto events = nlohmann::json::parse(reply->text());
    const auto records = nt::System::current().eventLog().records();
    ASSERT_FALSE(records.empty()) << "the driver logs its starts";
    ASSERT_EQ(events.size(), records.size());
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const char* const severities[] = {"success", "informational", "warning", "error"};
    for (size_t i = 0; i < records.size(); i++) {
        const auto& event = events[i];
        const auto& record = records[i];
        EXPECT_EQ(event["sequence"], record.sequence);
        EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), iso)) << event["time"];
        EXPECT_EQ(event["source"], "Kilnar");
        EXPECT_EQ(event["device"], record.device);
        const auto code = uint32_t(record.errorCode());
        EXPECT_EQ(event["code"], code);
        EXPECT_EQ(event["severity"], severities[code >> 30]);
        EXPECT_EQ(event["text"], nt::System::current().eventLog().messageText(record));
        EXPECT_FALSE(event["text"].get<std::string>().empty());
        const auto dump = record.dumpData();
        EXPECT_EQ(event["dump"].get<std::vector<uint32_t>>(),
                  std::vector<uint32_t>(dump.begin(), dump.end()));
    }

    // Followed from the end: a unit plugged meanwhile brings the driver's new entries.
    const uint64_t next = records.back().sequence + 1;
    auto follower = connect();
    const uint32_t stream = follower->nextId();
    ASSERT_TRUE(follower->send(wire::Op::Events, stream, LogBody(next, true)));
    reply = follower->receive();
    ASSERT_TRUE(reply && reply->more());
    EXPECT_EQ(nlohmann::json::parse(reply->text()).size(), 0u);
    const auto plugged = client->call(
        wire::Op::Plug, StringBody("[[device]]\nname = \"rec1\"\nkind = \"emulated-recorder\"\n"));
    ASSERT_EQ(plugged->prefix.status, uint32_t(STATUS_SUCCESS)) << plugged->prefix.error;
    reply = follower->receive();
    ASSERT_TRUE(reply && reply->more());
    const auto fresh = nlohmann::json::parse(reply->text());
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh[0]["sequence"], next);
    EXPECT_EQ(fresh[0]["device"], "\\Device\\VeVaveru2");

    ASSERT_TRUE(follower->send(wire::Op::Cancel, follower->nextId(),
                               Body([&](wire::Writer& w) { w.u32(stream); })));
    do {
        reply = follower->receive();
        ASSERT_TRUE(reply);
    } while (reply->more());
    EXPECT_EQ(reply->header.id, stream);
}

// As for the trace: more records than the host takes from the log at a time come whole and
// in order.
TEST_F(LogOpsTest, ALongEventLogIsReadWholeAndInOrder) {
    nt::EventLog& log = nt::System::current().eventLog();
    const uint64_t from = log.nextSequence();
    PDEVICE_OBJECT device = nullptr;
    host_->visitDevices([&](const auto& devices) { device = devices.front().pdo; });
    ASSERT_NE(device, nullptr);
    constexpr uint64_t kRecords = 3000;
    for (uint64_t i = 0; i < kRecords; ++i)
        IoWriteErrorLogEntry(IoAllocateErrorLogEntry(device, 40));
    auto client = connect();
    const uint32_t id = client->nextId();
    ASSERT_TRUE(client->send(wire::Op::Events, id, LogBody(from, false)));
    std::vector<uint64_t> sequences;
    for (;;) {
        auto reply = client->receive();
        ASSERT_TRUE(reply && reply->header.id == id);
        for (const auto& event : nlohmann::json::parse(reply->text()))
            sequences.push_back(event["sequence"].get<uint64_t>());
        if (!reply->more())
            break;
    }
    ASSERT_EQ(sequences.size(), kRecords);
    for (uint64_t i = 0; i < kRecords; ++i)
        ASSERT_EQ(sequences[i], from + i);
}

// Followers that have nothing to send sleep until a record comes, instead of waking every few
// milliseconds to look; a cancel still wakes each at once.
TEST_F(LogOpsTest, IdleFollowersSleepUntilARecordComesAndWakeWhenCancelled) {
    auto switches = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_nvcsw;
    };
    auto quietSecond = [&] {
        const long before = switches();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return switches() - before;
    };
    const long idle = quietSecond();
    constexpr uint32_t kFollowers = 32;
    auto client = connect();
    for (uint32_t id = 1; id <= kFollowers; id++) {
        const auto op = id % 2 == 0 ? wire::Op::Trace : wire::Op::Events;
        ASSERT_TRUE(client->send(op, id, LogBody(UINT64_MAX, true)));
        const auto first = client->receive();
        ASSERT_TRUE(first && first->more()) << id;
    }
    const long following = quietSecond();
    // Polling every 50 ms would take 32 x 20 switches a second.
    EXPECT_LT(following - idle, 100) << idle << " switches without followers";

    for (uint32_t id = 1; id <= kFollowers; id++)
        ASSERT_TRUE(
            client->send(wire::Op::Cancel, 1000 + id, Body([&](wire::Writer& w) { w.u32(id); })));
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t ended = 0; ended < kFollowers;) {
        const auto reply = client->receive();
        ASSERT_TRUE(reply);
        ended += reply->more() ? 0 : 1;
    }
    // A guard far above the immediate wake-up, below the followers' own look every 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

} // namespace
} // namespace kilnar_test
