/*
 * Plays the host side of the protocol inside the test process, over one end of a Unix socket pair
 * whose other end the client library adopts. The socket type keeps message boundaries, so one recv
 * takes one whole request, which is then split into header and body. A test usually starts a
 * library call with async, takes its request with receive, answers with reply and collects the
 * result. The free functions at the end build and read the field bytes that travel in those
 * messages.
 */
#include "fake_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace kilnar_test {

using namespace kilnar;

namespace {

std::optional<HostRequest> ReceiveFrom(int fd, int flags) {
    // One byte more than the largest message: an oversized packet then arrives as kMaxMessageBytes
    // + 1 bytes and fails to parse, instead of being cut to a legal size.
    std::vector<uint8_t> buffer(wire::kMaxMessageBytes + 1);
    ssize_t length = -1;
    do {
        length = recv(fd, buffer.data(), buffer.size(), flags);
    } while (length < 0 && errno == EINTR);
    // Zero means the peer closed; a negative length includes "nothing queued" under MSG_DONTWAIT.
    // Both give nullopt, so poll() does not tell them apart.
    if (length <= 0)
        return std::nullopt;
    buffer.resize(size_t(length));
    const auto header = wire::ParseHeader(buffer);
    if (!header) {
        ADD_FAILURE() << "the library sent a malformed message of " << length << " bytes";
        // Not nullopt, which receive() would report a second time as a closed connection.
        return HostRequest{};
    }
    return HostRequest{*header, {buffer.begin() + wire::kHeaderBytes, buffer.end()}};
}

} // namespace

FakeHost::FakeHost() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return;
    }
    fd_ = fds[0];
    client_ = Client::adopt(fds[1]);
}

FakeHost::~FakeHost() {
    // If this is the last reference, the client is destroyed while the host's end is still open.
    client_.reset();
    hangUp();
}

HostRequest FakeHost::receive() {
    // Not a measurement: a request that never comes fails the test instead of hanging it.
    constexpr int kPatienceMs = 30'000;
    pollfd ready{fd_, POLLIN, 0};
    // A hang-up also makes the descriptor ready, so a closed connection passes this check and is
    // reported after the read below.
    if (::poll(&ready, 1, kPatienceMs) != 1) {
        ADD_FAILURE() << "the library sent no request";
        return {};
    }
    auto request = ReceiveFrom(fd_, 0);
    if (!request) {
        ADD_FAILURE() << "the library closed the connection";
        return {};
    }
    return *request;
}

std::optional<HostRequest> FakeHost::poll() {
    return ReceiveFrom(fd_, MSG_DONTWAIT);
}

void FakeHost::reply(const HostRequest& request, uint32_t status, std::span<const uint8_t> fields,
                     uint32_t flags, const std::string& error) {
    wire::Writer w;
    wire::WriteReplyPrefix(w, {status, flags, error});
    w.raw(fields);
    // The reply bit and the request's own id tie the answer to its request, which lets a test
    // answer out of order.
    sendRaw(
        wire::Frame(uint16_t(request.header.op | wire::kReplyBit), request.header.id, w.data()));
}

void FakeHost::sendRaw(std::span<const uint8_t> packet) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; SIGPIPE would end the
    // whole test process.
    ASSERT_EQ(send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL), ssize_t(packet.size()));
}

void FakeHost::hangUp() {
    if (fd_ >= 0)
        close(fd_);
    // Makes a second call do nothing: a Pending that ends early hangs up, and the destructor does
    // so again.
    fd_ = -1;
}

Device OpenDevice(FakeHost& host, uint32_t handle, const std::string& name) {
    // The call needs its own thread because this one has to answer it before it can finish.
    auto opened = host.async([&] { return host.client().open(name); });
    const auto request = host.receive();
    std::string asked;
    auto r = request.fields();
    EXPECT_TRUE(r.string(asked) && r.atEnd());
    EXPECT_EQ(asked, name);
    wire::Writer w;
    w.u32(handle);
    host.reply(request, 0, w.data());
    return opened.get();
}

std::vector<uint8_t> ControlFields(const wire::ControlReply& reply) {
    wire::Writer w;
    wire::WriteControlReply(w, reply);
    return w.take();
}

wire::ControlRequest ReadControl(const HostRequest& request) {
    wire::ControlRequest control;
    auto r = request.fields();
    EXPECT_EQ(request.op(), wire::Op::Control);
    EXPECT_TRUE(wire::ReadControlRequest(r, control) && r.atEnd()) << "malformed control request";
    return control;
}

std::vector<uint8_t> TraceBatch(uint64_t next, const std::vector<std::string>& lines) {
    wire::Writer w;
    w.u64(next).u32(uint32_t(lines.size()));
    for (const auto& line : lines)
        w.string(line);
    return w.take();
}

std::vector<uint8_t> JsonField(const std::string& json) {
    wire::Writer w;
    w.string(json);
    return w.take();
}

} // namespace kilnar_test
