// Replies to a client slow to read them: nothing lost and nothing reordered, one thread waits
// for the client while the others go on, a stream and the reader wait while much is queued,
// and every wait ends when the connection breaks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "reply_outbox.h"

namespace kilnar_test {
namespace {

using kilnar_host::detail::ReplyOutbox;
using namespace std::chrono_literals;

// A packet that says which it is.
std::vector<uint8_t> Packet(uint32_t number, size_t size) {
    std::vector<uint8_t> packet(size, uint8_t(number));
    std::memcpy(packet.data(), &number, sizeof number);
    return packet;
}

class ReplyOutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        host_ = fds[0];
        client_ = fds[1];
        outbox_ = std::make_unique<ReplyOutbox>(host_);
    }
    void TearDown() override {
        ::shutdown(host_, SHUT_RDWR);
        if (filler_.joinable())
            filler_.join();
        outbox_.reset();
        ::close(host_);
        if (client_ >= 0)
            ::close(client_);
    }

    // Sends numbered packets from a thread of its own until the socket is full and that thread
    // stays to send what waits. Returns how many it sent before the one it stays with.
    uint32_t fillUntilAThreadStays(size_t size) {
        filler_ = std::thread([this, size] {
            for (uint32_t number = 0; !stayed_.load(); number++) {
                sentByFiller_.store(number + 1);
                if (!outbox_->send(Packet(number, size), false, [this] { stayed_.store(true); }))
                    return;
            }
        });
        while (!stayed_.load())
            std::this_thread::sleep_for(1ms);
        return sentByFiller_.load();
    }

    // The number of the next packet the client reads.
    uint32_t receive() {
        std::vector<uint8_t> packet(kilnar::wire::kMaxMessageBytes);
        const ssize_t length = ::recv(client_, packet.data(), packet.size(), 0);
        EXPECT_GE(length, ssize_t(sizeof(uint32_t)));
        uint32_t number = UINT32_MAX;
        if (length >= ssize_t(sizeof number))
            std::memcpy(&number, packet.data(), sizeof number);
        return number;
    }

    int host_ = -1;
    int client_ = -1;
    std::unique_ptr<ReplyOutbox> outbox_;
    std::thread filler_;
    std::atomic<bool> stayed_{false};
    std::atomic<uint32_t> sentByFiller_{0};
};

TEST_F(ReplyOutboxTest, RepliesQueuedForAFullSocketArriveInOrderWhileOnlyOneThreadWaits) {
    const uint32_t filled = fillUntilAThreadStays(1024);
    // Others only queue theirs, also with a thread already staying.
    constexpr uint32_t kMore = 10;
    for (uint32_t number = filled; number < filled + kMore; number++) {
        auto sent = std::async(std::launch::async, [&, number] {
            return outbox_->send(Packet(number, 1024), false, [] { ADD_FAILURE() << "stayed"; });
        });
        ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << "packet " << number << " waited";
        EXPECT_TRUE(sent.get());
    }
    for (uint32_t expected = 0; expected < filled + kMore; expected++)
        ASSERT_EQ(receive(), expected);
    filler_.join();
    // Nothing waits any more: the next goes out at once, from the thread that sends it.
    EXPECT_TRUE(outbox_->send(Packet(filled + kMore, 8), false, [] { ADD_FAILURE() << "stayed"; }));
    EXPECT_EQ(receive(), filled + kMore);
}

TEST_F(ReplyOutboxTest, AStreamAndTheReaderWaitWhileMoreThanTheRoomIsQueued) {
    constexpr size_t kSize = 48 * 1024;
    const uint32_t filled = fillUntilAThreadStays(kSize);
    // A request's last reply never waits, however much is queued.
    uint32_t next = filled;
    for (size_t queued = kSize; queued <= ReplyOutbox::kRoomBytes; queued += kSize)
        ASSERT_TRUE(outbox_->send(Packet(next++, kSize), false, {}));

    auto streamed = std::async(std::launch::async,
                               [&] { return outbox_->send(Packet(next, kSize), true, {}); });
    auto room = std::async(std::launch::async, [&] { outbox_->awaitRoom(); });
    EXPECT_EQ(streamed.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(room.wait_for(0ms), std::future_status::timeout);

    for (uint32_t expected = 0; expected < next; expected++)
        ASSERT_EQ(receive(), expected);
    ASSERT_EQ(room.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(streamed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(streamed.get());
    EXPECT_EQ(receive(), next);
}

TEST_F(ReplyOutboxTest, EveryWaitEndsWhenTheConnectionBreaks) {
    struct Case {
        const char* name;
        void (*breakIt)(int host, int& client);
    };
    const Case cases[] = {
        {"the client goes", [](int, int& client) { ::close(std::exchange(client, -1)); }},
        {"the connection stops", [](int host, int&) { ::shutdown(host, SHUT_RDWR); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        stayed_ = false;
        SetUp();
        fillUntilAThreadStays(64 * 1024);
        for (size_t queued = 0; queued <= ReplyOutbox::kRoomBytes; queued += 64 * 1024)
            ASSERT_TRUE(outbox_->send(Packet(0, 64 * 1024), false, {}));
        auto streamed =
            std::async(std::launch::async, [&] { return outbox_->send(Packet(1, 8), true, {}); });
        auto room = std::async(std::launch::async, [&] { outbox_->awaitRoom(); });

        c.breakIt(host_, client_);
        ASSERT_EQ(streamed.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(streamed.get());
        EXPECT_EQ(room.wait_for(5s), std::future_status::ready);
        filler_.join(); // the thread that stayed has given up too
        EXPECT_FALSE(outbox_->send(Packet(2, 8), false, {})) << "sent to a broken connection";
    }
}

} // namespace
} // namespace kilnar_test
