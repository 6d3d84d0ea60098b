// One Volumes request, which asks nothing of the driver or the devices.
#include "self_check.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kilnar/protocol.h"

namespace kilnar_host::service {
namespace {

namespace wire = kilnar::wire;
using Clock = std::chrono::steady_clock;

// A fixed id is enough, as each check opens its own connection and sends one request on it.
constexpr uint32_t kRequestId = 1;

// Owns the descriptor, so that every early return in SocketAnswers closes it. SOCK_SEQPACKET keeps
// message boundaries, so one recv takes one message; SOCK_NONBLOCK leaves the waiting to Await and
// its deadline.
class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until `deadline`; false when it did not come.
bool Await(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh each round, so a poll interrupted by a signal goes on with the time
        // left: 300 ms into a 1000 ms wait, 700 ms remain.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd poll{fd, events, 0};
        const int ready = ::poll(&poll, 1, int(left.count()));
        // An error or hang-up on the descriptor also counts as ready; the caller's next call on
        // the socket then reports it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

std::string Failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

std::string SocketAnswers(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
    // One deadline covers both connecting and the reply, so a slow connect leaves less time for
    // the answer.
    const auto deadline = Clock::now() + timeout;
    const Socket client;
    if (client.fd() < 0)
        return Failure("no socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because a terminating zero must fit. The copy
    // below leaves that zero out, as the address starts zeroed.
    if (socket.native().size() >= sizeof(address.sun_path))
        return "the socket's path is too long";
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return Failure(("cannot connect to " + socket.string()).c_str());
        if (!Await(client.fd(), POLLOUT, deadline))
            return "the socket did not take the connection in time";
    }
    const std::vector<uint8_t> request = wire::Frame(uint16_t(wire::Op::Volumes), kRequestId, {});
    // MSG_NOSIGNAL turns a connection already closed by the host into an error here, where SIGPIPE
    // could end the process.
    if (::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
        return Failure("the request was not sent");
    std::vector<uint8_t> reply(wire::kMaxMessageBytes);
    for (;;) {
        if (!Await(client.fd(), POLLIN, deadline))
            return "no reply within " + std::to_string(timeout.count()) + " ms";
        const ssize_t got = ::recv(client.fd(), reply.data(), reply.size(), 0);
        // Nothing to read after all, or a signal: wait again under the same deadline.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return got == 0 ? "the host closed the connection" : Failure("the reply was lost");
        const std::span<const uint8_t> packet(reply.data(), size_t(got));
        const auto header = wire::ParseHeader(packet);
        if (!header)
            return "the reply was malformed";
        wire::Reader reader(packet.subspan(wire::kHeaderBytes));
        wire::ReplyPrefix prefix;
        if (!wire::ReadReplyPrefix(reader, prefix))
            return "the reply was malformed";
        // Tested before the id is matched, since a refusal of the whole connection carries this id
        // and would otherwise be reported as another request's reply.
        if (header->id == wire::kConnectionId)
            return "the host refused the connection: " + prefix.error;
        // A reply carries its request's op with the reply bit set, and both the op and the id must
        // match.
        if (header->id != kRequestId ||
            header->op != (uint16_t(wire::Op::Volumes) | wire::kReplyBit))
            return "the reply was another request's";
        if (prefix.status != 0)
            return "the host refused the request: " + prefix.error;
        return "";
    }
}

} // namespace kilnar_host::service
