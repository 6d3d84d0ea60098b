// What one client may make the host spend: client memory per request and per connection,
// device handles per connection, connections in all and per user, and the request threads all
// connections share, also when it reads no replies. Each limit refuses with a clear status and
// text and leaves the other clients served.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "targets/fault_rule.h"

namespace kilnar_test {
namespace {

constexpr uint32_t kKiB = 1024;
// Requests a connection runs on threads of its own, before it needs the shared ones.
constexpr uint32_t kOwnThreads = 2;

std::shared_ptr<const nt::AccessToken> User(uid_t uid) {
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = uid;
    token->gid = uid;
    return token;
}

class LimitsTest : public ServerFixture {
protected:
    std::string hostSettings() const override {
        return "region_bytes_per_request = 65536\n"
               "region_bytes_per_connection = 102400\n"
               "max_connections = 3\n"
               "max_connections_per_user = 2\n"
               "max_request_threads = 2\n"
               "max_handles_per_connection = 3\n";
    }

    static wire::ControlRequest Query(uint32_t handle, std::vector<wire::Region> regions = {}) {
        wire::ControlRequest query;
        query.handle = handle;
        query.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
        query.outputLength = 20;
        query.regions = std::move(regions);
        return query;
    }

    static std::vector<uint8_t> Follow() {
        return Body([](wire::Writer& w) { w.u64(UINT64_MAX).u8(1); });
    }

    // Starts a followed trace with `id`; true once its first reply came.
    static bool StartFollowing(WireClient& client, uint32_t id) {
        if (!client.send(wire::Op::Trace, id, Follow()))
            return false;
        const auto first = client.receive();
        return first && first->header.id == id && first->more();
    }
};

TEST_F(LimitsTest, ClientMemoryBeyondARequestsShareIsRefusedBeforeTheDriver) {
    struct Case {
        const char* name;
        std::vector<wire::Region> regions;
    };
    const Case cases[] = {
        {"one readable region over the limit",
         {ReadableRegion(kClientBuffer, std::vector<uint8_t>(64 * kKiB + 1))}},
        {"writable regions that add up over it",
         {WritableRegion(kClientBuffer, 40 * kKiB),
          WritableRegion(kClientBuffer + 0x100000, 40 * kKiB)}},
    };
    auto client = connect(Stranger());
    const uint32_t handle = open(*client, "rec0");
    ASSERT_NE(handle, 0u);
    for (const Case& c : cases) {
        const auto outcome = control(*client, Query(handle, c.regions));
        EXPECT_EQ(outcome.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES)) << c.name;
        EXPECT_NE(outcome.error.find("a request may reach at most 65536"), std::string::npos)
            << c.name << ": " << outcome.error;
        EXPECT_FALSE(outcome.driverSaw) << c.name;
    }
    // Within the limit, the same connection goes on.
    EXPECT_EQ(control(*client, Query(handle, {WritableRegion(kClientBuffer, 64 * kKiB)})).status,
              uint32_t(STATUS_SUCCESS));
}

TEST_F(LimitsTest, ClientMemoryInFlightOnAConnectionIsBounded) {
    // The drive takes 500 s of its time (half a second here) to answer INQUIRY, within the
    // command's time-out.
    ASSERT_EQ(
        host_->setFaults("rec0", {targets::FaultRule::delayed(0x12, std::chrono::seconds(500))})
            .status,
        STATUS_SUCCESS);
    auto client = connect(Stranger());
    const uint32_t handle = open(*client, "rec0");
    ASSERT_NE(handle, 0u);
    wire::Writer slow;
    wire::WriteControlRequest(
        slow, PassThrough(handle, Operation({0x12, 0, 0, 0, 36, 0}, false, kClientBuffer, 36, 1000),
                          WritableRegion(kClientBuffer, 60 * kKiB)));
    ASSERT_TRUE(client->send(wire::Op::Control, 500, slow.data()));
    const auto second = Query(handle, {WritableRegion(kClientBuffer + 0x100000, 60 * kKiB)});
    auto outcome = control(*client, second);
    EXPECT_EQ(outcome.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_NE(outcome.error.find("more than 102400 bytes of memory regions"), std::string::npos)
        << outcome.error;
    EXPECT_FALSE(outcome.driverSaw);
    // Another connection has a share of its own.
    auto other = connect(Stranger());
    const uint32_t otherHandle = open(*other, "rec0");
    EXPECT_EQ(control(*other, second).status, uint32_t(STATUS_SUCCESS));
    (void)otherHandle;

    std::optional<WireReply> slowReply;
    while ((slowReply = client->receive()) && slowReply->header.id != 500) {
    }
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(slowReply->prefix.status, uint32_t(STATUS_SUCCESS));
    // Its memory is given back with its reply: the next request, sent on it, finds the room.
    outcome = control(*client, second);
    EXPECT_EQ(outcome.status, uint32_t(STATUS_SUCCESS)) << outcome.error;
}

// A request gives its room in the connection's limits back with its reply, so a client that
// sends one request after another is never refused for room its last request held.
TEST_F(LimitsTest, EachRequestFindsTheRoomItsPredecessorGaveBackWithItsReply) {
    auto client = connect(Stranger());
    std::vector<uint32_t> handles;
    for (int i = 0; i < 2; i++)
        handles.push_back(open(*client, "rec0"));
    ASSERT_NE(handles.back(), 0u);
    // Two of these at once would reach more than the connection's share.
    const auto large = Query(handles[0], {WritableRegion(kClientBuffer, 60 * kKiB)});
    for (int round = 0; round < 300; round++) {
        const auto outcome = control(*client, large);
        ASSERT_EQ(outcome.status, uint32_t(STATUS_SUCCESS))
            << "round " << round << ": " << outcome.error;
        // A failed open's room for a third handle.
        uint32_t status = 0;
        ASSERT_EQ(open(*client, "nosuchdevice", &status), 0u);
        const auto opened = client->call(wire::Op::Open, StringBody("rec0"));
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->prefix.status, uint32_t(STATUS_SUCCESS))
            << "round " << round << ": " << opened->prefix.error;
        uint32_t third = 0;
        ASSERT_TRUE(opened->reader().u32(third));
        const auto closed =
            client->call(wire::Op::Close, Body([&](wire::Writer& w) { w.u32(third); }));
        ASSERT_TRUE(closed);
        ASSERT_EQ(closed->prefix.status, uint32_t(STATUS_SUCCESS));
    }
}

TEST_F(LimitsTest, RequestsBeyondTheSharedThreadsAreRefusedAndEveryConnectionKeepsItsOwn) {
    auto greedy = connect(Stranger());
    // Two requests on its own threads, two on the shared ones: all blocking.
    for (uint32_t id = 1; id <= kOwnThreads + 2; id++)
        ASSERT_TRUE(StartFollowing(*greedy, id)) << id;
    auto refused = greedy->call(wire::Op::Devices);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->prefix.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_NE(refused->prefix.error.find("the 2 request threads all connections share are taken"),
              std::string::npos)
        << refused->prefix.error;

    // Another client still runs a blocking request and a short one beside it.
    auto other = connect(User(geteuid() + 5151));
    ASSERT_TRUE(StartFollowing(*other, 1));
    const auto listed = other->call(wire::Op::Devices);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->prefix.status, uint32_t(STATUS_SUCCESS));

    // A shared thread that comes free serves the next request.
    ASSERT_TRUE(greedy->send(wire::Op::Cancel, 99, Body([](wire::Writer& w) { w.u32(4); })));
    const auto ended = greedy->receive();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->header.id, 4u);
    std::optional<WireReply> again;
    for (int round = 0; round < 200; round++) {
        again = greedy->call(wire::Op::Devices);
        if (!again || again->prefix.status != uint32_t(STATUS_INSUFFICIENT_RESOURCES))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->prefix.status, uint32_t(STATUS_SUCCESS)) << again->prefix.error;
}

// Each user may hold only its share of the shared threads, however many connections it has;
// the others' requests find the rest, and administrators are held only to the whole.
class UserShareTest : public LimitsTest {
protected:
    std::string hostSettings() const override {
        return "max_request_threads = 4\nmax_request_threads_per_user = 2\n";
    }
};

TEST_F(UserShareTest, AUsersRequestsHoldOnlyItsShareOfTheSharedThreads) {
    const auto greedy = User(geteuid() + 7001);
    const auto other = User(geteuid() + 7002);
    struct Step {
        const char* name;
        std::shared_ptr<const nt::AccessToken> token; // null: the host's own user
        uint32_t follows;                             // started on a connection of its own
        uint32_t served;
        const char* refusal;
    };
    const Step steps[] = {
        {"the greedy user's first connection", greedy, kOwnThreads + 3, kOwnThreads + 2,
         "has 2 of the request threads all connections share, the most one user may have"},
        {"its second connection", greedy, kOwnThreads + 1, kOwnThreads,
         "has 2 of the request threads all connections share"},
        {"another user", other, kOwnThreads + 2, kOwnThreads + 2, ""},
        {"an administrator, past the users' shares", nullptr, kOwnThreads + 1, kOwnThreads,
         "the 4 request threads all connections share are taken"},
    };
    std::vector<std::unique_ptr<WireClient>> clients;
    for (const Step& step : steps) {
        clients.push_back(connect(step.token));
        WireClient& client = *clients.back();
        uint32_t served = 0;
        std::string refused;
        for (uint32_t id = 1; id <= step.follows; id++) {
            ASSERT_TRUE(client.send(wire::Op::Trace, id, Follow())) << step.name;
            const auto first = client.receive();
            ASSERT_TRUE(first && first->header.id == id) << step.name;
            if (first->more())
                ++served;
            else
                refused = first->prefix.error;
        }
        EXPECT_EQ(served, step.served) << step.name;
        EXPECT_NE(refused.find(step.refusal), std::string::npos) << step.name << ": " << refused;
    }
    // A follow the greedy user ends gives its thread back to that user.
    WireClient& first = *clients.front();
    ASSERT_TRUE(first.send(wire::Op::Cancel, 99, Body([](wire::Writer& w) { w.u32(3); })));
    std::optional<WireReply> ended;
    do
        ended = first.receive();
    while (ended && ended->header.id != 3);
    ASSERT_TRUE(ended);
    std::optional<WireReply> again;
    for (int round = 0; round < 200; round++) {
        ASSERT_TRUE(clients[1]->send(wire::Op::Trace, 50, Follow()));
        again = clients[1]->receive();
        if (!again || again->more())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->more()) << again->prefix.error;
}

// A client that sends requests and never reads a reply stalls only itself: its replies wait
// in the host, one thread waits for the client to read them, the host reads no more of its
// requests once many wait, and its requests end; so it holds none of the threads the other
// connections share.
TEST_F(LimitsTest, ADeafClientTakesNoThreadOtherConnectionsShare) {
    constexpr uint32_t kSharedThreads = 2;
    auto deaf = connect(Stranger());
    // Its own threads taken, each of its requests runs on a shared one.
    for (uint32_t id = 1; id <= kOwnThreads; id++)
        ASSERT_TRUE(StartFollowing(*deaf, id));
    // Until the host stops reading: first its replies fill the socket, then the requests do.
    // The host has stopped once no request has gone in for a while (it may be slow to get
    // there: a sanitizer's build runs each request a hundred times slower).
    constexpr uint32_t kFirst = kOwnThreads + 1;
    constexpr auto kQuiet = std::chrono::milliseconds(300);
    size_t sent = 0;
    auto lastSent = std::chrono::steady_clock::now();
    for (uint32_t id = kFirst; std::chrono::steady_clock::now() - lastSent < kQuiet;) {
        const auto request = wire::Frame(uint16_t(wire::Op::Devices), id, {});
        if (::send(deaf->fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ASSERT_LT(++sent, 100000u) << "the host read every request";
        id++;
        lastSent = std::chrono::steady_clock::now();
    }

    // Another client runs requests on its own threads and on every shared one. A request of
    // the deaf client's that a loaded machine has not yet finished may hold a shared thread
    // for a moment, so a refusal is tried again for a while; one held for good is not given back.
    auto other = connect(User(geteuid() + 5151));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t nextId = 1;
    for (uint32_t started = 0; started < kOwnThreads + kSharedThreads; started++) {
        std::optional<WireReply> first;
        for (;;) {
            const uint32_t id = nextId++;
            ASSERT_TRUE(other->send(wire::Op::Trace, id, Follow()));
            do // past the lines of the followers already started
                first = other->receive();
            while (first && first->header.id != id);
            ASSERT_TRUE(first);
            if (first->more() || first->prefix.status != uint32_t(STATUS_INSUFFICIENT_RESOURCES) ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(first->more())
            << "request " << started + 1 << " was not served: " << first->prefix.error;
    }

    // Once it reads, every request it sent is answered once: nothing queued for it was lost.
    // (Some may be refused for want of a thread while the other client holds the shared ones.)
    std::set<uint32_t> answered;
    while (answered.size() < sent) {
        const auto reply = deaf->receive();
        ASSERT_TRUE(reply) << answered.size() << " of " << sent << " replies came";
        if (reply->header.id < kFirst)
            continue; // a follower's line
        EXPECT_TRUE(answered.insert(reply->header.id).second) << "twice: " << reply->header.id;
    }
}

// Every open handle holds the host's memory: a connection keeps a bounded number of them.
// A failed open holds no room, a close gives its room back, and each connection has its own.
TEST_F(LimitsTest, HandlesBeyondAConnectionsShareAreRefused) {
    auto client = connect(Stranger());
    std::vector<uint32_t> handles;
    for (int i = 0; i < 3; i++) {
        handles.push_back(open(*client, "rec0"));
        ASSERT_NE(handles.back(), 0u) << "open " << i;
    }
    const auto refused = client->call(wire::Op::Open, StringBody("rec0"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->prefix.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_NE(refused->prefix.error.find("this connection has 3 handles open"), std::string::npos)
        << refused->prefix.error;

    auto other = connect(Stranger());
    EXPECT_NE(open(*other, "rec0"), 0u) << "another connection has room of its own";

    const auto closed =
        client->call(wire::Op::Close, Body([&](wire::Writer& w) { w.u32(handles[0]); }));
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->prefix.status, uint32_t(STATUS_SUCCESS));
    uint32_t status = 0;
    EXPECT_EQ(open(*client, "nosuchdevice", &status), 0u);
    EXPECT_NE(status, uint32_t(STATUS_INSUFFICIENT_RESOURCES)) << "refused for another reason";
    EXPECT_NE(open(*client, "rec0"), 0u) << "the close and the failed open left room";
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapsAreRefusedWithTheirReason) {
    const auto first = User(geteuid() + 6001);
    const auto second = User(geteuid() + 6002);
    struct Attempt {
        const char* name;
        std::shared_ptr<const nt::AccessToken> token;
        std::string refusal; // "" when served
    };
    const Attempt attempts[] = {
        {"the first user's first", first, ""},
        {"the first user's second", first, ""},
        {"the first user's third", first, "connections, the most one user may have"},
        {"the second user's first", second, ""},
        {"the second user's second", second, "the host serves 3 connections, the most it may"},
        {"the host's own user", nullptr, ""},
    };
    std::vector<std::unique_ptr<WireClient>> served;
    for (const Attempt& attempt : attempts) {
        const nt::TraceCapture trace;
        auto client = connect(attempt.token);
        if (attempt.refusal.empty()) {
            const auto reply = client->call(wire::Op::Devices);
            ASSERT_TRUE(reply) << attempt.name;
            EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << attempt.name;
            served.push_back(std::move(client));
            continue;
        }
        const auto word = client->receive();
        ASSERT_TRUE(word) << attempt.name;
        EXPECT_EQ(word->header.id, wire::kConnectionId) << attempt.name;
        EXPECT_EQ(word->prefix.status, uint32_t(STATUS_INSUFFICIENT_RESOURCES)) << attempt.name;
        EXPECT_NE(word->prefix.error.find(attempt.refusal), std::string::npos)
            << attempt.name << ": " << word->prefix.error;
        EXPECT_TRUE(client->closedByServer()) << attempt.name;
        EXPECT_TRUE(trace.contains("kilnard: connection refused: ")) << attempt.name;
    }
    EXPECT_EQ(server_->counters().refused, 2u);

    // A connection that ends makes room.
    served.erase(served.begin());
    std::optional<WireReply> reply;
    for (int round = 0; round < 200; round++) {
        auto client = connect(second);
        reply = client->call(wire::Op::Devices); // nothing: refused again
        if (reply)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
}

} // namespace
} // namespace kilnar_test
