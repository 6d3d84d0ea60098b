// The replies of one connection on their way to the client.
//
// A reply goes out at once when the client has room for it. When it has none (a client slow to
// read, or one that reads nothing), the reply waits here, behind any others, and the thread
// that found the socket full stays to send what waits as room comes; every other thread only
// adds its reply and goes on. So however many requests a client leaves unanswered, one thread
// of its connection waits for it, and the requests themselves end and give back their threads.
//
// What waits is bounded by its readers: the connection reads no further request while more
// than kRoomBytes wait (awaitRoom), and a stream's reply (one of many) waits for room too.
// A request's last reply never waits for room: it is one per request, and the requests that
// can be running are bounded by the host's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "kilnar/protocol.h"

namespace kilnar_host::detail {

class ReplyOutbox {
public:
    // More than this waiting, and the connection reads no new request.
    static constexpr size_t kRoomBytes = kilnar::wire::kMaxMessageBytes;

    // `fd` stays the caller's; it must outlive the outbox.
    explicit ReplyOutbox(int fd) : fd_(fd) {}
    ReplyOutbox(const ReplyOutbox&) = delete;
    ReplyOutbox& operator=(const ReplyOutbox&) = delete;

    // Sends `packet`, or queues it behind those waiting. A thread that finds the socket full
    // with nothing waiting stays to send until nothing waits: `staying` runs first, once.
    // `streaming` replies first wait until there is room. False once the connection is broken
    // (the peer gone, or the socket shut down); what waited then is dropped.
    bool send(std::span<const uint8_t> packet, bool streaming,
              const std::function<void()>& staying);
    // Waits until no more than kRoomBytes wait, or the connection is broken.
    void awaitRoom();

private:
    // Sends what waits as room comes, until nothing waits or the connection breaks. The lock
    // is let go while the socket has no room.
    void stayAndSend(std::unique_lock<std::mutex>& lock);
    // Sends what waits until the socket is full; false when it broke. mutex_ held.
    bool sendWaitingLocked();
    void breakLocked();

    const int fd_;
    std::mutex mutex_;                // guards everything below and orders the socket's writes
    std::condition_variable drained_; // waiting_ shrank, or the connection broke
    std::deque<std::vector<uint8_t>> waiting_;
    size_t waitingBytes_ = 0;
    bool sender_ = false; // a thread stays to send what waits
    bool broken_ = false;
};

} // namespace kilnar_host::detail
