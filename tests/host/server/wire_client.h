// A client that speaks the raw wire format to the server, so tests can send exactly the bytes
// they mean, malformed ones included.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kilnar/protocol.h"

namespace kilnar_test {

namespace wire = kilnar::wire;

struct WireReply {
    wire::Header header;
    wire::ReplyPrefix prefix;
    std::vector<uint8_t> fields; // what follows the prefix

    [[nodiscard]] bool more() const { return (prefix.flags & wire::kReplyMore) != 0; }
    [[nodiscard]] wire::Reader reader() const { return wire::Reader(fields); }
    // The single string a reply carries (device list, admin message, disc state).
    [[nodiscard]] std::string text() const {
        wire::Reader r(fields);
        std::string value;
        return r.string(value) && r.atEnd() ? value : std::string("<no string>");
    }
};

class WireClient {
public:
    explicit WireClient(int fd) : fd_(fd) {
        // A guard against a hung server, not a measure of speed.
        timeval limit{60, 0};
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~WireClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    [[nodiscard]] int fd() const { return fd_; }

    bool sendRaw(std::span<const uint8_t> packet) {
        return ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size());
    }
    bool send(wire::Op op, uint32_t id, std::span<const uint8_t> body = {}) {
        return sendRaw(wire::Frame(uint16_t(op), id, body));
    }

    // The next reply; nullopt when the server closed the connection (or nothing came).
    std::optional<WireReply> receive() {
        std::vector<uint8_t> packet(wire::kMaxMessageBytes + 1);
        const ssize_t length = ::recv(fd_, packet.data(), packet.size(), 0);
        if (length <= 0)
            return std::nullopt;
        packet.resize(size_t(length));
        const auto header = wire::ParseHeader(packet);
        if (!header)
            return std::nullopt;
        WireReply reply;
        reply.header = *header;
        wire::Reader r(std::span<const uint8_t>(packet).subspan(wire::kHeaderBytes));
        if (!wire::ReadReplyPrefix(r, reply.prefix))
            return std::nullopt;
        const size_t at = wire::kHeaderBytes + 12 + reply.prefix.error.size();
        reply.fields.assign(packet.begin() + ptrdiff_t(at), packet.end());
        return reply;
    }

    // Sends a request and returns its (first) reply, skipping replies to other ids.
    std::optional<WireReply> call(wire::Op op, std::span<const uint8_t> body = {}) {
        const uint32_t id = nextId_++;
        if (!send(op, id, body))
            return std::nullopt;
        for (;;) {
            auto reply = receive();
            if (!reply || reply->header.id == id)
                return reply;
        }
    }

    // True when the server has closed the connection: the next receive sees its end.
    bool closedByServer() {
        uint8_t byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    uint32_t nextId() { return nextId_++; }

private:
    int fd_;
    uint32_t nextId_ = 1;
};

inline std::vector<uint8_t> Body(const std::function<void(wire::Writer&)>& fill) {
    wire::Writer w;
    fill(w);
    return w.take();
}

inline std::vector<uint8_t> StringBody(const std::string& text) {
    wire::Writer w;
    w.string(text);
    return w.take();
}

} // namespace kilnar_test
