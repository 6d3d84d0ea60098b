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
    // Wakes the reader out of recv; it then ends every call still waiting.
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
    std::shared_ptr<Call> call;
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
    }
    try {
        send(uint16_t(op), call->id(), body);
    } catch (...) {
        std::lock_guard lock(callsMutex_);
        calls_.erase(call->id());
        throw;
    }
    return call;
}

Reply Connection::request(wire::Op op, std::span<const uint8_t> body, std::stop_token stop) {
    auto call = start(op, body);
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
    if (sent != ssize_t(packet.size()))
        throw Error(std::string("cannot send to the host: ") +
                    (sent < 0 ? std::strerror(errno) : "short send"));
}

void Connection::readReplies() {
    // One byte more than a message may have, so an oversized packet shows as such.
    std::vector<uint8_t> buffer(wire::kMaxMessageBytes + 1);
    for (;;) {
        ssize_t length = -1;
        do {
            length = ::recv(fd_, buffer.data(), buffer.size(), 0);
        } while (length < 0 && errno == EINTR);
        if (length == 0)
            return lose("the host closed the connection");
        if (length < 0)
            return lose(std::string("cannot read from the host: ") + std::strerror(errno));
        const std::span packet(buffer.data(), size_t(length));
        const auto header = wire::ParseHeader(packet);
        if (!header || (header->op & wire::kReplyBit) == 0)
            return lose("malformed message from the host");
        Reply reply;
        reply.body.assign(packet.begin() + wire::kHeaderBytes, packet.end());
        wire::Reader r(reply.body);
        if (!wire::ReadReplyPrefix(r, reply.prefix))
            return lose("malformed reply from the host");
        reply.fieldsAt = kPrefixBytes + reply.prefix.error.size();
        if (header->id == wire::kConnectionId)
            return lose("the host refused the connection: " + reply.prefix.error);
        std::shared_ptr<Call> call;
        bool mismatched = false;
        {
            std::lock_guard lock(callsMutex_);
            const auto it = calls_.find(header->id);
            if (it == calls_.end())
                continue; // a call that was cancelled or never made
            call = it->second;
            mismatched = header->op != (call->op() | wire::kReplyBit);
            if (!mismatched && !reply.more())
                calls_.erase(it);
        }
        // Not a reply to what was asked: nothing the host says can be trusted now.
        if (mismatched)
            return lose("the host answered a request with a reply of another kind");
        call->deliver(std::move(reply));
    }
}

void Connection::lose(const std::string& why) {
    std::map<uint32_t, std::shared_ptr<Call>> calls;
    {
        std::lock_guard lock(callsMutex_);
        if (!lost_)
            lost_ = why;
        calls.swap(calls_);
    }
    // The host sees the end too, and later sends fail at once.
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [id, call] : calls)
        call->lose(why);
}

} // namespace kilnar::detail
