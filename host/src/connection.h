// One client connection: its reading, its requests, the handles it opened, and its replies.
//
// One thread at a time reads the socket. The reader that takes a request apart runs it
// itself, so the request starts without a hand-over between threads, and reads on once it
// ends; should it take long (it may wait in the driver for as long as its client likes), the
// server's SlowRequestWatch starts another reader in its place.
//
// Lifetime: the server owns the connection and waits for its end. The reader that finds the
// peer gone, a message malformed or the server stopping cancels the requests in flight (also
// in the driver: a request that waits there, for a cache drive's lock say, ends), waits for
// them, closes the handles they left open, and marks the connection ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kilnar/protocol.h"
#include "nt/system.h"
#include "observer_chain.h"
#include "reply_outbox.h"
#include "request.h"
#include "server_context.h"

namespace kilnar_host::detail {

class Connection {
public:
    // Takes ownership of `fd`.
    Connection(ServerContext& context, int fd, std::shared_ptr<const nt::AccessToken> token,
               uint64_t number);
    ~Connection(); // joins the reader, then closes the socket
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts reading on a thread of the server's pool; throws std::system_error when none
    // can be had.
    void start();
    // Wakes the reader so that it ends (it waits for the requests in flight first).
    void stop();
    // Waits for the connection to end (at once when it was never started). Not from one of
    // its own threads.
    void join();
    // As join(), for at most `patience`; true when the connection has ended.
    [[nodiscard]] bool joinFor(std::chrono::milliseconds patience);
    [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }

    [[nodiscard]] Host& host() const { return context_.host; }
    [[nodiscard]] BurnBook& burns() const { return context_.burns; }
    // What sees this connection's device-control requests go by, and may refuse them.
    [[nodiscard]] ControlObserver& observers() { return observers_; }
    // The cache-drive locks this connection takes and holds outlive it.
    void keepCacheLocks() { context_.cacheLocks.keep(number_); }
    [[nodiscard]] DeviceOpeners& openers() const { return context_.openers; }
    [[nodiscard]] const std::shared_ptr<const nt::AccessToken>& token() const { return token_; }

    // Sends one packet, or queues it while the client has no room (see ReplyOutbox); false
    // when the peer is gone.
    bool send(std::span<const uint8_t> packet, bool streaming = false,
              const std::function<void()>& staying = {});

    // The handle table. A handle stays usable by the requests that hold it after it leaves
    // the table; the device closes when the last of them lets go.
    uint32_t addHandle(std::shared_ptr<nt::DeviceHandle> handle);
    // Room in the table for the handle of an open about to be made; null when the table and
    // the opens under way already hold as many handles as the host allows a connection. The
    // room is given back when the last copy of the reservation goes: after addHandle, or
    // when the open fails.
    [[nodiscard]] std::shared_ptr<void> reserveHandle();
    [[nodiscard]] std::shared_ptr<nt::DeviceHandle> handle(uint32_t number);
    [[nodiscard]] std::shared_ptr<nt::DeviceHandle> takeHandle(uint32_t number);

    // Reserves `bytes` of client memory for a request; null when the connection's requests in
    // flight would then hold more than the host allows. The bytes return when the last copy of
    // the reservation goes.
    [[nodiscard]] std::shared_ptr<void> reserveRegionBytes(uint64_t bytes);

    // One packet as the reader takes it apart: a reply (ignored), a cancel of a request id, or
    // a request parsed into its job. Parsing acts on the handle table as the message's place
    // in the stream demands (a close takes its handle out).
    struct Message {
        enum class Kind { Reply, Cancel, Request } kind = Kind::Reply;
        uint16_t op = 0;
        uint32_t id = 0;    // the request's, or the one a cancel names
        bool admin = false; // the op is for administrators only
        Job job;            // a request's work
    };
    // The message, or nullopt (and `why`) when it is malformed.
    [[nodiscard]] std::optional<Message> decode(std::span<const uint8_t> packet, std::string& why);

private:
    struct Request {
        uint32_t id = 0;                    // set before it runs, then read only
        std::atomic<bool> cancelled{false}; // set by the reader, read by the request
        nt::RequestCancel driverCancel;     // cancels the request's packet in the driver
        bool answered = false;              // its last reply is on its way; guarded by mutex_
        bool done = false; // its work is over and nothing of it is held; guarded by mutex_
        // Counts against the shared threads; set before it runs, cleared (mutex_ held) when
        // its thread stays to send replies instead.
        bool shared = false;
    };

    // Reads, and runs each request read, until one runs long enough for another reader to take
    // over, or the connection ends.
    void readLoop();
    // Runs a request on this thread, or refuses it (the client hears why). True when this
    // thread reads on, false when the request took long enough for another thread to.
    bool runRequestHere(uint16_t op, uint32_t id, bool admin, Job job);
    void runRequest(Request& request, uint16_t op, bool admin, Job job);
    void cancel(uint32_t id);
    // Forgets requests that are done. mutex_ held.
    void reapLocked();
    void finish();
    // Marks the connection ended: the reader's last touch of it.
    void end();
    // A reply built outside a request (refusals from the reader).
    void replyNow(uint16_t op, uint32_t id, NTSTATUS status, std::string_view error);

    ServerContext& context_;
    const int fd_;
    const std::shared_ptr<const nt::AccessToken> token_;
    // Its requests count against its user's share of the shared threads (an administrator's
    // do not).
    const bool countedPerUser_;
    const uint64_t number_;
    // The packet being read; used by the thread that reads, one at a time. One byte more than
    // a message may have, and MSG_TRUNC, so an oversized packet shows. Left uninitialised:
    // a connection touches only the pages its messages fill, not the whole buffer up front.
    static constexpr size_t kPacketBytes = kilnar::wire::kMaxMessageBytes + 1;
    std::unique_ptr<uint8_t[]> packet_;

    std::mutex endMutex_;             // guards ended_'s setting, for join()
    std::condition_variable endCame_; // ended_ was set
    // No reader: not started yet, or the last one has ended (its last act).
    std::atomic<bool> ended_{true};

    // Replies on their way out. The reader reads no request while the client is behind in
    // reading them: each would only add to them.
    ReplyOutbox outbox_{fd_};

    // Guards handles_, opening_, nextHandle_, requests_, regionBytes_ and each request's
    // answered and done. Never held while a request runs in the driver or a reply is sent.
    std::mutex mutex_;
    std::condition_variable requestDone_;
    std::map<uint32_t, std::shared_ptr<nt::DeviceHandle>> handles_;
    // Every handle the connection opened that still exists, also one a close took out of the
    // table while a request still uses it: the end of the connection cancels their requests.
    std::vector<std::weak_ptr<nt::DeviceHandle>> opened_;
    size_t opening_ = 0; // opens under way with room reserved for their handle
    uint32_t nextHandle_ = 1;
    std::list<std::unique_ptr<Request>> requests_;
    uint64_t regionBytes_ = 0; // client memory reserved by requests in flight

    // Safe across the connection's request threads themselves. The abort check comes first:
    // a refused request is seen by none after it.
    CacheDriveLocks::Watch cacheLockWatch_{context_.cacheLocks, number_};
    ObserverChain observers_{{&context_.starters, &cacheLockWatch_, &context_.burns}};
};

} // namespace kilnar_host::detail
