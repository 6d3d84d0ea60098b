// A client's cancel of one request that waits in the driver: the host cancels that request's
// packet there, the request answers cancelled, and the rest of the connection goes on.
#include <poll.h>

#include "server_fixture.h"

namespace kilnar_test {
namespace {

wire::ControlRequest CacheControl(uint32_t handle, uint32_t code, char letter = 0) {
    wire::ControlRequest request;
    request.handle = handle;
    request.code = code;
    if (letter != 0) {
        const CACHE_DRIVE_REQUEST record{0, letter, 0, 0x0001};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        request.input.assign(bytes, bytes + sizeof(record));
    }
    return request;
}

std::vector<uint8_t> ControlBody(const wire::ControlRequest& request) {
    wire::Writer w;
    wire::WriteControlRequest(w, request);
    return w.data();
}

// Whether a packet is waiting on the client's socket, within `milliseconds`.
bool ReplyArrives(WireClient& client, int milliseconds) {
    pollfd ready{client.fd(), POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1;
}

// A holder with cache drive q locked, and a waiter on the same device, bound to q with it.
class RequestCancelTest : public ServerFixture {
protected:
    void holdTheLock() {
        holder = connect();
        held = open(*holder, "rec0");
        ASSERT_NE(held, 0u);
        for (const auto& [code, letter] : {std::pair{IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'q'},
                                           std::pair{IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'q'},
                                           std::pair{IOCTL_CDRECORDER_LOCK_CACHE_DRIVE, char(0)}})
            ASSERT_EQ(control(*holder, CacheControl(held, code, letter)).status,
                      uint32_t(STATUS_SUCCESS));
        waiter = connect();
        waiting = open(*waiter, "rec0");
        ASSERT_NE(waiting, 0u); // the same device: bound to q already
    }
    std::unique_ptr<WireClient> holder, waiter;
    uint32_t held = 0, waiting = 0;
};

TEST_F(RequestCancelTest, ACancelledLockWaitAnswersCancelledAndTakesNothing) {
    ASSERT_NO_FATAL_FAILURE(holdTheLock());
    const nt::TraceCapture trace;
    const uint32_t id = waiter->nextId();
    ASSERT_TRUE(
        waiter->send(wire::Op::Control, id,
                     ControlBody(CacheControl(waiting, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE))));
    EXPECT_FALSE(ReplyArrives(*waiter, 200)) << "the lock did not wait for its holder";

    ASSERT_TRUE(waiter->send(wire::Op::Cancel, waiter->nextId(),
                             Body([&](wire::Writer& w) { w.u32(id); })));
    const auto reply = waiter->receive();
    ASSERT_TRUE(reply.has_value()) << "the cancelled request never answered";
    EXPECT_EQ(reply->header.id, id);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_CANCELLED));
    EXPECT_TRUE(awaitTrace(trace, "LockCacheDrive - cancelled while waiting"));

    // The lock stayed with its holder and is free once it lets go: the cancelled request did
    // not take it, and the same connection locks and unlocks at once.
    EXPECT_EQ(control(*holder, CacheControl(held, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE)).status,
              uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(control(*waiter, CacheControl(waiting, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE)).status,
              uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(control(*waiter, CacheControl(waiting, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE)).status,
              uint32_t(STATUS_SUCCESS));
}

// A cancel names one request: another request of the same connection waiting for the same
// lock is not touched, and takes the lock when its holder lets go.
TEST_F(RequestCancelTest, ACancelEndsOnlyTheRequestItNames) {
    ASSERT_NO_FATAL_FAILURE(holdTheLock());
    const auto lockBody = ControlBody(CacheControl(waiting, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE));
    const uint32_t kept = waiter->nextId();
    const uint32_t cancelled = waiter->nextId();
    ASSERT_TRUE(waiter->send(wire::Op::Control, kept, lockBody));
    ASSERT_TRUE(waiter->send(wire::Op::Control, cancelled, lockBody));
    EXPECT_FALSE(ReplyArrives(*waiter, 200));
    ASSERT_TRUE(waiter->send(wire::Op::Cancel, waiter->nextId(),
                             Body([&](wire::Writer& w) { w.u32(cancelled); })));
    auto reply = waiter->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.id, cancelled);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_CANCELLED));
    EXPECT_FALSE(ReplyArrives(*waiter, 200)) << "the other request ended too";

    EXPECT_EQ(control(*holder, CacheControl(held, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE)).status,
              uint32_t(STATUS_SUCCESS));
    reply = waiter->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.id, kept);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(control(*waiter, CacheControl(waiting, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE)).status,
              uint32_t(STATUS_SUCCESS));
}

} // namespace
} // namespace kilnar_test
