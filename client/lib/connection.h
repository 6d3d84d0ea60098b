// The transport under kilnar::Client: one SOCK_SEQPACKET socket, a send mutex, and a reading
// role that hands each reply to the call that is waiting for its id.
//
// One thread at a time reads the socket. A caller that waits for the single reply to its own
// request, and cannot be stopped, reads it itself when nobody else is reading: the reply then
// reaches it without a hand-over between threads, which is most of a round trip's time. Every
// other reply (streams, requests a caller may stop, a second caller's while the first reads)
// is read by whoever holds the role then, or else by the connection's reader thread, which
// takes the role only while calls wait and nobody else reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kilnar/protocol.h"

namespace kilnar::detail {

// One reply packet: its prefix, and the operation's fields after it.
struct Reply {
    wire::ReplyPrefix prefix;
    std::vector<uint8_t> body; // the whole body, prefix included
    size_t fieldsAt = 0;       // where the fields after the prefix start

    [[nodiscard]] bool more() const { return (prefix.flags & wire::kReplyMore) != 0; }
    // A reader over the fields after the prefix; valid while this reply lives.
    [[nodiscard]] wire::Reader fields() const {
        return wire::Reader(std::span(body).subspan(fieldsAt));
    }
};

// A request in flight. Whoever reads queues its replies; the caller takes them in order.
class Call {
public:
    Call(uint32_t id, uint16_t op) : id_(id), op_(op) {}
    [[nodiscard]] uint32_t id() const { return id_; }
    [[nodiscard]] uint16_t op() const { return op_; }

    // The next reply, waiting for it; nullopt when `stop` is requested first. Throws Error when
    // the connection ends before the reply arrives.
    [[nodiscard]] std::optional<Reply> next(std::stop_token stop = {});

    [[nodiscard]] bool answered(); // a reply waits, or the call was lost

    // The reading side.
    void deliver(Reply reply);
    void lose(const std::string& why);

private:
    const uint32_t id_;
    const uint16_t op_;
    std::mutex mutex_;                    // guards replies_, lost_
    std::condition_variable_any arrived_; // replies_ grew or lost_ was set
    // Not bounded: a slow caller of a stream holds its replies here rather than stalling the
    // reading, which would hold up every other call on the connection.
    std::deque<Reply> replies_;
    std::optional<std::string> lost_;
};

class Connection {
public:
    // Takes ownership of a connected SOCK_SEQPACKET socket and starts its reader thread.
    explicit Connection(int fd);
    // Ends the connection: every waiting call gets Error.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends a request; its replies arrive through the returned call. Throws Error.
    [[nodiscard]] std::shared_ptr<Call> start(wire::Op op, std::span<const uint8_t> body);
    // Sends a request and waits for its one reply. Should `stop` be requested first, the host
    // is asked to cancel the request, and its reply (the cancelled status, or the result when
    // it ended first) is still awaited. Throws Error.
    [[nodiscard]] Reply request(wire::Op op, std::span<const uint8_t> body,
                                std::stop_token stop = {});
    // Asks the host to end a stream and forgets the call; later replies to it are dropped.
    void cancel(const Call& call);

private:
    // Registers and sends a request. With `mayRead`, the caller takes the reading role when
    // it is free (`reading` says whether it did) and must then give it back.
    [[nodiscard]] std::shared_ptr<Call> start(wire::Op op, std::span<const uint8_t> body,
                                              bool mayRead, bool& reading);
    void send(uint16_t op, uint32_t id, std::span<const uint8_t> body);
    // What a host that refused the connection said before closing it, when that waits unread
    // (nobody reads while no call waits, so a first request's send meets the closed socket).
    [[nodiscard]] std::optional<std::string> refusalWaiting() const;
    // Tells the host to cancel the request `id`; a connection already gone has ended it.
    void sendCancel(uint32_t id);
    // The reader thread: reads while calls wait and nobody else reads.
    void readReplies();
    // Reads one packet and hands it to its call, holding the reading role. Says why the
    // connection is lost when the packet ends it.
    [[nodiscard]] std::optional<std::string> readOne();
    // Gives the reading role back; the reader thread takes it if calls still wait.
    void stopReading();
    // Ends every call with `why`; later requests fail with it too.
    void lose(const std::string& why);
    [[nodiscard]] uint32_t nextId();

    const int fd_;
    std::mutex sendMutex_;         // guards writes on fd_: one packet at a time
    std::atomic<uint32_t> ids_{0}; // the last request id handed out
    // Guards calls_, lost_, reading_ and closing_.
    std::mutex callsMutex_;
    std::condition_variable readerWanted_; // calls wait and nobody reads, or the end came
    std::map<uint32_t, std::shared_ptr<Call>> calls_; // waiting for replies, by id
    std::optional<std::string> lost_;                 // why the connection ended
    bool reading_ = false; // a thread holds the reading role: it alone uses fd_'s reads, packet_
    bool closing_ = false; // the connection is being destroyed
    // The packet being read: one byte more than a message may have, so an oversized one shows.
    std::vector<uint8_t> packet_ = std::vector<uint8_t>(wire::kMaxMessageBytes + 1);
    std::thread reader_; // last: starts once everything above exists
};

} // namespace kilnar::detail
