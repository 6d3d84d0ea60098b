#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "kilnar_host/server.h"
#include "region_address_space.h"

namespace kilnar_host::detail {
namespace {

namespace wire = kilnar::wire;

std::string HexWord(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

std::vector<uint8_t> ReplyPacket(uint16_t op, uint32_t id, NTSTATUS status, bool more,
                                 std::string_view error, std::span<const uint8_t> fields) {
    wire::Writer w;
    wire::ReplyPrefix prefix;
    prefix.status = uint32_t(status);
    prefix.flags = more ? wire::kReplyMore : 0;
    prefix.error = std::string(error.substr(0, kMaxErrorText));
    wire::WriteReplyPrefix(w, prefix);
    w.raw(fields);
    return wire::Frame(uint16_t(op | wire::kReplyBit), id, w.data());
}

// A follower of the trace or the event log sleeps until either grows; a cancelled one must
// wake to see that it is.
void WakeLogFollowers() {
    nt::System::current().trace().wakeWaiters();
    nt::System::current().eventLog().wakeWaiters();
}

} // namespace

Host& RequestContext::host() const {
    return connection_.host();
}

const std::shared_ptr<const nt::AccessToken>& RequestContext::token() const {
    return connection_.token();
}

bool RequestContext::reply(NTSTATUS status, std::span<const uint8_t> fields, bool more,
                           std::string_view error) {
    auto packet = ReplyPacket(op_, id_, status, more, error, fields);
    // A handler keeps its replies within one message; should one not, the client hears why
    // instead of a packet it could not read.
    if (packet.size() > wire::kMaxMessageBytes) {
        more = false;
        packet = ReplyPacket(op_, id_, STATUS_UNSUCCESSFUL, more,
                             "the reply does not fit in one message", {});
    }
    if (!more) {
        held_.clear();
        if (answering_)
            std::exchange(answering_, nullptr)();
    }
    return connection_.send(packet, more, staying_);
}

Connection::Connection(ServerContext& context, int fd, std::shared_ptr<const nt::AccessToken> token,
                       uint64_t number)
    : context_(context), fd_(fd), token_(std::move(token)),
      countedPerUser_(!Server::IsAdministrator(token_.get())), number_(number),
      packet_(std::make_unique_for_overwrite<uint8_t[]>(kPacketBytes)) {}

Connection::~Connection() {
    stop();
    join();
    ::close(fd_);
}

void Connection::start() {
    ended_.store(false, std::memory_order_relaxed);
    try {
        context_.workers.run([this] { readLoop(); });
    } catch (const std::system_error&) {
        end(); // nothing reads, so nothing else would end it: its destructor waits for that
        throw;
    }
}

void Connection::stop() {
    ::shutdown(fd_, SHUT_RDWR);
}

void Connection::join() {
    std::unique_lock lock(endMutex_);
    endCame_.wait(lock, [this] { return ended_.load(std::memory_order_relaxed); });
}

bool Connection::joinFor(std::chrono::milliseconds patience) {
    std::unique_lock lock(endMutex_);
    return endCame_.wait_for(lock, patience,
                             [this] { return ended_.load(std::memory_order_relaxed); });
}

void Connection::end() {
    std::lock_guard lock(endMutex_);
    ended_.store(true, std::memory_order_release);
    endCame_.notify_all();
}

bool Connection::send(std::span<const uint8_t> packet, bool streaming,
                      const std::function<void()>& staying) {
    return outbox_.send(packet, streaming, staying);
}

uint32_t Connection::addHandle(std::shared_ptr<nt::DeviceHandle> shared) {
    std::lock_guard lock(mutex_);
    const uint32_t number = nextHandle_++;
    std::erase_if(opened_, [](const auto& weak) { return weak.expired(); });
    opened_.push_back(shared);
    handles_.emplace(number, std::move(shared));
    return number;
}

std::shared_ptr<void> Connection::reserveHandle() {
    const uint32_t limit = host().config().limits.handlesPerConnection;
    {
        std::lock_guard lock(mutex_);
        if (handles_.size() + opening_ >= limit)
            return nullptr;
        opening_++;
    }
    // As with region bytes: the pointer only makes the reservation non-null.
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
        std::lock_guard lock(mutex_);
        opening_--;
    });
}

std::shared_ptr<nt::DeviceHandle> Connection::handle(uint32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(number);
    return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<nt::DeviceHandle> Connection::takeHandle(uint32_t number) {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(number);
    if (it == handles_.end())
        return nullptr;
    auto handle = std::move(it->second);
    handles_.erase(it);
    return handle;
}

std::shared_ptr<void> Connection::reserveRegionBytes(uint64_t bytes) {
    const uint64_t limit = host().config().limits.regionBytesPerConnection;
    {
        std::lock_guard lock(mutex_);
        if (bytes > limit - std::min(limit, regionBytes_))
            return nullptr;
        regionBytes_ += bytes;
    }
    // The requests of a connection end before it does (finish() waits for them). The pointer
    // only makes the reservation non-null; the deleter gives the bytes back.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, bytes](void*) {
        std::lock_guard lock(mutex_);
        regionBytes_ -= bytes;
    });
}

void Connection::readLoop() {
    for (;;) {
        outbox_.awaitRoom();
        ssize_t length = -1;
        do {
            length = ::recv(fd_, packet_.get(), kPacketBytes, MSG_TRUNC);
        } while (length < 0 && errno == EINTR);
        if (length <= 0)
            break; // the peer is gone, or the server stops
        std::string why;
        std::optional<Message> message;
        if (size_t(length) > wire::kMaxMessageBytes)
            why = "oversized message of " + std::to_string(length) + " bytes";
        else if (message = decode({packet_.get(), size_t(length)}, why); !message && why.empty())
            why = "malformed message";
        if (!why.empty()) {
            context_.closedForMalformed(number_, why);
            break;
        }
        switch (message->kind) {
        case Message::Kind::Reply:
            break;
        case Message::Kind::Cancel:
            cancel(message->id); // an id that runs nothing is no mistake: the stream may have ended
            break;
        case Message::Kind::Request:
            context_.requests.fetch_add(1, std::memory_order_relaxed);
            if (!runRequestHere(message->op, message->id, message->admin, std::move(message->job)))
                return; // another thread reads on
            break;
        }
    }
    // The peer sees the end at once, even while requests in flight finish.
    ::shutdown(fd_, SHUT_RDWR);
    finish();
    end();
}

std::optional<Connection::Message> Connection::decode(std::span<const uint8_t> packet,
                                                      std::string& why) {
    wire::Reader header(packet);
    uint32_t magic = 0, length = 0;
    Message message;
    uint16_t version = 0;
    if (!header.u32(magic) || !header.u16(version) || !header.u16(message.op) ||
        !header.u32(message.id) || !header.u32(length)) {
        why = "truncated header of " + std::to_string(packet.size()) + " bytes";
        return std::nullopt;
    }
    if (magic != wire::kMagic) {
        why = "bad magic " + HexWord(magic);
        return std::nullopt;
    }
    if (version != wire::kVersion) {
        why = "unsupported version " + std::to_string(version);
        return std::nullopt;
    }
    const auto body = packet.subspan(wire::kHeaderBytes);
    if (length != body.size()) {
        why = "length field of " + std::to_string(length) + " bytes with " +
              std::to_string(body.size()) + " bytes after the header";
        return std::nullopt;
    }
    // A reply has nothing to answer; a client that sends one does no harm.
    if ((message.op & wire::kReplyBit) != 0)
        return message;
    wire::Reader fields(body);
    if (message.op == uint16_t(wire::Op::Cancel)) {
        if (!fields.u32(message.id) || !fields.atEnd()) {
            why = "malformed Cancel";
            return std::nullopt;
        }
        message.kind = Message::Kind::Cancel;
        return message;
    }
    const OpEntry* entry = FindOp(message.op);
    if (entry == nullptr) {
        why = "unknown op " + std::to_string(message.op);
        return std::nullopt;
    }
    std::optional<Job> job = entry->parse(fields, *this);
    if (!job || !fields.ok()) {
        why = std::string("malformed fields of ") + entry->name;
        return std::nullopt;
    }
    if (!fields.atEnd()) {
        why = std::string("trailing bytes after ") + entry->name;
        return std::nullopt;
    }
    message.kind = Message::Kind::Request;
    message.admin = entry->admin;
    message.job = std::move(*job);
    return message;
}

void Connection::reapLocked() {
    requests_.remove_if([](const auto& request) { return request->done; });
}

bool Connection::runRequestHere(uint16_t op, uint32_t id, bool admin, Job job) {
    std::unique_lock lock(mutex_);
    reapLocked();
    size_t inFlight = 0, running = 0;
    for (const auto& request : requests_) {
        inFlight += request->answered ? 0 : 1;
        running += request->done ? 0 : 1;
    }
    Request* request = nullptr;
    std::string refusal;
    const bool onShared = running >= ServerContext::kOwnThreads;
    SharedThreads& shared = context_.sharedThreads;
    // Refused, not queued: a queued request could wait behind requests that block for as long
    // as their clients like, while the client learns nothing.
    if (inFlight >= wire::kMaxInFlight) {
        refusal = "too many requests in flight on this connection (at most " +
                  std::to_string(wire::kMaxInFlight) + ")";
    } else if (onShared) {
        const std::string busy = "the host is busy: ";
        const std::string runs = ", and this connection already runs " + std::to_string(running) +
                                 " requests; try again later";
        switch (shared.take(token_->uid, countedPerUser_)) {
        case SharedThreads::Taken::Yes:
            break;
        case SharedThreads::Taken::AllTaken:
            refusal = busy + "the " + std::to_string(shared.limit()) +
                      " request threads all connections share are taken" + runs;
            break;
        case SharedThreads::Taken::UsersShareTaken:
            refusal = busy + "uid " + std::to_string(token_->uid) + " has " +
                      std::to_string(shared.perUser()) +
                      " of the request threads all connections share, the most one user may "
                      "have" +
                      runs;
            break;
        }
    }
    if (refusal.empty()) {
        requests_.push_back(std::make_unique<Request>());
        request = requests_.back().get();
        request->id = id;
        request->shared = onShared;
    }
    lock.unlock();
    if (request == nullptr) {
        job = nullptr; // what the refused request holds goes before the client hears of it
        replyNow(op, id, STATUS_INSUFFICIENT_RESOURCES, refusal);
        return true;
    }
    // Once the watch has started another reader, the connection may end (and go) as soon as
    // the request is done: nothing of it, not even context_, is touched after runRequest.
    SlowRequestWatch& watch = context_.slowRequests;
    const auto watched = watch.begin([this] { readLoop(); });
    runRequest(*request, op, admin, std::move(job));
    return watch.end(watched);
}

void Connection::runRequest(Request& request, uint16_t op, bool admin, Job job) {
    {
        nt::TokenScope scope(token_);
        RequestContext context(
            *this, op, request.id, request.cancelled, request.driverCancel,
            [this, &request] {
                std::lock_guard lock(mutex_);
                request.answered = true;
            },
            [this, &request] {
                // Waiting for the client is no work of the host's: the thread's share goes
                // back, and one such thread per connection is all a client can hold.
                std::lock_guard lock(mutex_);
                if (std::exchange(request.shared, false))
                    context_.sharedThreads.give(token_->uid, countedPerUser_);
            });
        if (admin && !Server::IsAdministrator(token_.get())) {
            context.fail(STATUS_ACCESS_DENIED, "administration needs root or kilnard's own user");
        } else {
            try {
                job(context);
            } catch (const std::bad_alloc&) {
                context.fail(STATUS_NO_MEMORY, "the host ran out of memory");
            } catch (const std::exception& error) {
                context.fail(STATUS_UNSUCCESSFUL, error.what());
            }
        }
        // What the request holds (a device handle, its buffers) goes before it counts as done:
        // the connection closes its handles once every request is.
        job = nullptr;
    }
    std::lock_guard lock(mutex_);
    if (request.shared)
        context_.sharedThreads.give(token_->uid, countedPerUser_);
    request.done = true;
    requestDone_.notify_all();
}

void Connection::cancel(uint32_t id) {
    std::vector<Request*> cancelled;
    {
        std::lock_guard lock(mutex_);
        for (auto& request : requests_)
            if (request->id == id && !request->done) {
                request->cancelled.store(true, std::memory_order_release);
                cancelled.push_back(request.get());
            }
    }
    // A request waiting in the driver ends there now. Outside the lock, since the driver's
    // cancel routine may complete the request on this thread; the requests stay listed, as
    // only this reader forgets requests.
    for (Request* request : cancelled)
        (void)request->driverCancel.cancel();
    WakeLogFollowers();
}

void Connection::replyNow(uint16_t op, uint32_t id, NTSTATUS status, std::string_view error) {
    (void)send(ReplyPacket(op, id, status, false, error, {}));
}

void Connection::finish() {
    // Held until the handles close below, so that none closes here on the reader's own terms.
    std::vector<std::shared_ptr<nt::DeviceHandle>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& request : requests_)
            request->cancelled.store(true, std::memory_order_release);
        for (const auto& weak : opened_)
            if (auto handle = weak.lock())
                live.push_back(std::move(handle));
        opened_.clear();
    }
    // The requests waiting in the driver for this client end now, not when what they wait
    // for comes (it may never); followers of the logs wake to see their cancel.
    for (const auto& handle : live)
        (void)handle->abandon();
    WakeLogFollowers();
    {
        std::unique_lock lock(mutex_);
        requestDone_.wait(lock, [&] {
            for (const auto& request : requests_)
                if (!request->done)
                    return false;
            return true;
        });
        requests_.clear();
    }
    std::map<uint32_t, std::shared_ptr<nt::DeviceHandle>> handles;
    {
        std::lock_guard lock(mutex_);
        handles.swap(handles_);
    }
    {
        // Closed as the client would have closed them.
        nt::TokenScope scope(token_);
        const RegionAddressSpace noMemory;
        nt::ClientScope client(UserMode, &noMemory);
        handles.clear();
        live.clear();
    }
    // A cache-drive lock the client took would otherwise hold other users' jobs for good.
    context_.cacheLocks.ended(number_);
}

} // namespace kilnar_host::detail
