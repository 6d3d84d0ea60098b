#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kilnar/client.h"

namespace kilnar::detail {
namespace {

// A reply prefix without its text: status, flags and the text's length.
constexpr size_t kPrefixBytes = 12;

} // namespace

std::optional<Reply> Call::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait(lock, stop, [&] { return !replies_.empty() || lost_.has_value(); }))
        return std::nullopt;
    if (replies_.empty())
        throw Error(*lost_);
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

bool Call::answered() {
    std::lock_guard lock(mutex_);
    return !replies_.empty() || lost_.has_value();
}

void Call::deliver(Reply reply) {
    {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    arrived_.notify_all();
}

void Call::lose(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        lost_ = why;
    }
    arrived_.notify_all();
}

Connection::Connection(int fd) : fd_(fd) {
    try {
        reader_ = std::thread([this] { readReplies(); });
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

Connection::~Connection() {
    {
        std::lock_guard lock(callsMutex_);
        closing_ = true;
    }
    readerWanted_.notify_all();
    // Wakes a reader out of recv; it then ends every call still waiting.
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
}

uint32_t Connection::nextId() {
    // 0 is never used, so a zeroed header never matches a call.
    uint32_t id = 0;
    while (id == 0)
        id = ids_.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

std::shared_ptr<Call> Connection::start(wire::Op op, std::span<const uint8_t> body) {
    bool reading = false;
    return start(op, body, false, reading);
}

std::shared_ptr<Call> Connection::start(wire::Op op, std::span<const uint8_t> body, bool mayRead,
                                        bool& reading) {
    std::shared_ptr<Call> call;
    bool wakeReader = false;
    {
        std::lock_guard lock(callsMutex_);
        if (lost_)
            throw Error(*lost_);
        // Registered before it is sent, so the reply cannot arrive first. After 2^32 requests
        // an id may come round again while a stream still holds it: take the next one.
        uint32_t id = nextId();
        while (calls_.contains(id))
            id = nextId();
        call = std::make_shared<Call>(id, uint16_t(op));
        calls_.emplace(id, call);
        reading = mayRead && !reading_;
        wakeReader = !reading_ && !reading;
        reading_ = reading_ || reading;
    }
    if (wakeReader)
        readerWanted_.notify_one();
    try {
        send(uint16_t(op), call->id(), body);
    } catch (...) {
        {
            std::lock_guard lock(callsMutex_);
            calls_.erase(call->id());
        }
        if (reading)
            stopReading();
        throw;
    }
    return call;
}

Reply Connection::request(wire::Op op, std::span<const uint8_t> body, std::stop_token stop) {
    // A caller that may be stopped cannot sit in recv: the reader thread reads for it.
    bool reading = false;
    auto call = start(op, body, !stop.stop_possible(), reading);
    if (reading) {
        struct Role {
            Connection& connection;
            ~Role() { connection.stopReading(); }
        } role{*this};
        while (!call->answered())
            if (const auto why = readOne()) {
                lose(*why);
                break;
            }
    }
    auto reply = call->next(stop);
    if (!reply) {
        sendCancel(call->id());
        reply = call->next();
    }
    if (reply->more()) {
        // A single answer was expected; the rest of a stream would pile up unread.
        cancel(*call);
        throw Error("the host answered with a stream where one reply was expected");
    }
    return std::move(*reply);
}

void Connection::cancel(const Call& call) {
    {
        std::lock_guard lock(callsMutex_);
        calls_.erase(call.id());
        if (lost_)
            return;
    }
    sendCancel(call.id());
}

void Connection::sendCancel(uint32_t id) {
    wire::Writer w;
    w.u32(id);
    try {
        send(uint16_t(wire::Op::Cancel), nextId(), w.data());
    } catch (const Error&) {
        // The connection is gone, and the request with it.
    }
}

void Connection::send(uint16_t op, uint32_t id, std::span<const uint8_t> body) {
    const auto packet = wire::Frame(op, id, body);
    if (packet.size() > wire::kMaxMessageBytes)
        throw Error("a request of " + std::to_string(packet.size()) +
                    " bytes is larger than one message (" + std::to_string(wire::kMaxMessageBytes) +
                    " bytes)");
    std::lock_guard lock(sendMutex_);
    ssize_t sent = -1;
    do {
        sent = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(packet.size())) {
        const std::string why = sent < 0 ? std::strerror(errno) : "short send";
        if (const auto refusal = refusalWaiting())
            throw Error("the host refused the connection: " + *refusal);
        throw Error("cannot send to the host: " + why);
    }
}

std::optional<std::string> Connection::refusalWaiting() const {
    // Peeked, not taken: whoever reads may take it too. A refusal is a short packet.
    std::vector<uint8_t> packet(4096);
    const ssize_t length = ::recv(fd_, packet.data(), packet.size(), MSG_PEEK | MSG_DONTWAIT);
    if (length <= 0)
        return std::nullopt;
    packet.resize(size_t(length));
    const auto header = wire::ParseHeader(packet);
    if (!header || header->id != wire::kConnectionId || (header->op & wire::kReplyBit) == 0)
        return std::nullopt;
    wire::Reader r(std::span<const uint8_t>(packet).subspan(wire::kHeaderBytes));
    wire::ReplyPrefix prefix;
    if (!wire::ReadReplyPrefix(r, prefix))
        return std::nullopt;
    return prefix.error;
}

void Connection::readReplies() {
    for (;;) {
        {
            std::unique_lock lock(callsMutex_);
            readerWanted_.wait(lock,
                               [&] { return lost_ || closing_ || (!reading_ && !calls_.empty()); });
            if (lost_ || closing_)
                return;
            reading_ = true;
        }
        const auto why = readOne();
        if (why)
            lose(*why);
        stopReading();
        if (why)
            return;
    }
}

void Connection::stopReading() {
    bool wanted = false;
    {
        std::lock_guard lock(callsMutex_);
        reading_ = false;
        wanted = !calls_.empty();
    }
    if (wanted)
        readerWanted_.notify_one();
}

std::optional<std::string> Connection::readOne() {
    ssize_t length = -1;
    do {
        length = ::recv(fd_, packet_.data(), packet_.size(), 0);
    } while (length < 0 && errno == EINTR);
    if (length == 0)
        return "the host closed the connection";
    if (length < 0)
        return std::string("cannot read from the host: ") + std::strerror(errno);
    const std::span packet(packet_.data(), size_t(length));
    const auto header = wire::ParseHeader(packet);
    if (!header || (header->op & wire::kReplyBit) == 0)
        return "malformed message from the host";
    Reply reply;
    reply.body.assign(packet.begin() + wire::kHeaderBytes, packet.end());
    wire::Reader r(reply.body);
    if (!wire::ReadReplyPrefix(r, reply.prefix))
        return "malformed reply from the host";
    reply.fieldsAt = kPrefixBytes + reply.prefix.error.size();
    if (header->id == wire::kConnectionId)
        return "the host refused the connection: " + reply.prefix.error;
    std::shared_ptr<Call> call;
    bool mismatched = false;
    {
        std::lock_guard lock(callsMutex_);
        const auto it = calls_.find(header->id);
        if (it == calls_.end())
            return std::nullopt; // a call that was cancelled or never made
        call = it->second;
        mismatched = header->op != (call->op() | wire::kReplyBit);
        if (!mismatched && !reply.more())
            calls_.erase(it);
    }
    // Not a reply to what was asked: nothing the host says can be trusted now.
    if (mismatched)
        return "the host answered a request with a reply of another kind";
    call->deliver(std::move(reply));
    return std::nullopt;
}

void Connection::lose(const std::string& why) {
    std::map<uint32_t, std::shared_ptr<Call>> calls;
    {
        std::lock_guard lock(callsMutex_);
        if (!lost_)
            lost_ = why;
        calls.swap(calls_);
    }
    readerWanted_.notify_all(); // the reader thread has nothing more to read
    // The host sees the end too, and later sends fail at once.
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [id, call] : calls)
        call->lose(why);
}

} // namespace kilnar::detail
