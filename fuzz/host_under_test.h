// The host the connection targets talk to: booted once per fuzzing process on a temporary root
// with a DVD+R recorder (its disc in the root) and a cache drive, at a small time scale so that
// the driver's waits are short, with its server; each input is one connection of a local user
// who may open the devices but is no administrator. At exit the host shuts down and its
// verifier must find nothing left behind.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kilnar/protocol.h"
#include "kilnar_host/host.h"
#include "kilnar_host/host_config.h"
#include "kilnar_host/server.h"

namespace kilnar_fuzz {

namespace fs = std::filesystem;
namespace wire = kilnar::wire;

// A DVD+R recorder with its disc in the root and a cache drive, at a small time scale so that
// the driver's waits are short. The verifier reports a kernel wait without a time-out that
// lasts 24 hours of platform time (86 s here) as a hang; no legitimate command gets there: the
// port ends every command at its time-out, which a client gives in 16 bits (18.2 hours at
// most), and no rate an input can set makes the recorder's flush of its buffer take more than
// 3 s of its time (it writes no slower than 1x).
class HostUnderTest {
public:
    HostUnderTest() {
        std::string pattern = (fs::temp_directory_path() / "kilnar-fuzz-wire-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        root_ = pattern;
        const auto config = kilnar_host::HostConfig::parse("[host]\nroot = \"" + root_.string() +
                                                               "\"\ntime_scale = 0.001\n"
                                                               "[[device]]\n"
                                                               "name = \"rec0\"\n"
                                                               "kind = \"emulated-recorder\"\n"
                                                               "medium = \"dvd+r\"\n"
                                                               "store = \"discs/rec0.disc\"\n"
                                                               "[[device]]\n"
                                                               "name = \"cache\"\n"
                                                               "kind = \"emulated-disk\"\n",
                                                           "fuzz-wire.toml");
        host_ = std::make_unique<kilnar_host::Host>(config);
        // Inputs read the whole trace back; a full ring of the default size made each such
        // read a few megabytes, and the run's rate fell to a sixth as the ring filled.
        host_->system().trace().setCapacity(kTraceLines);
        // The event log likewise: its default keeps 65,536 records, and a read of all of them
        // is most of an input's time once the inputs have written that many.
        host_->system().eventLog().setCapacity(kEventRecords);
        server_ = std::make_unique<kilnar_host::Server>(*host_);
        // In the socket's group (here the host's own), neither root nor the host's user.
        auto token = std::make_shared<nt::AccessToken>();
        token->uid = geteuid() + 4242;
        token->gid = getegid() + 4242;
        token->groups = {uint32_t(getegid())};
        stranger_ = std::move(token);
    }
    ~HostUnderTest() {
        server_->stop();
        server_.reset();
        const auto findings = host_->shutdown();
        for (const auto& finding : findings)
            fprintf(stderr, "verifier: %s\n", finding.c_str());
        if (!findings.empty())
            abort(); // the verifier found something the connections left behind
        host_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] kilnar_host::Host& host() { return *host_; }
    // The local user the inputs come from: in the socket's group, no administrator.
    [[nodiscard]] const std::shared_ptr<const nt::AccessToken>& stranger() const {
        return stranger_;
    }

    // A client's end of a new connection.
    int connect() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            abort();
        server_->serve(fds[0], stranger_);
        return fds[1];
    }

private:
    static constexpr size_t kTraceLines = 512;
    static constexpr size_t kEventRecords = 512;

    fs::path root_;
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<kilnar_host::Server> server_;
    std::shared_ptr<const nt::AccessToken> stranger_;
};

// The ids of the requests the server has answered on one connection, and whether it has closed.
class Answers {
public:
    void answered(uint32_t id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
        changed_.notify_all();
    }
    void closed() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // While reading is paused the replies stay in the socket, as with a client that reads
    // none: the server's replies then wait in its outbox.
    void pauseReading(bool paused) {
        std::lock_guard lock(mutex_);
        paused_ = paused;
        changed_.notify_all();
    }
    [[nodiscard]] bool readingPaused() {
        std::lock_guard lock(mutex_);
        return paused_;
    }
    void awaitReading() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !paused_; });
    }
    // Waits until request `id` has its first reply, the connection is closed or `bound` passed
    // (a request that blocks, such as a wait for a locked cache drive, answers later or never).
    void await(uint32_t id, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return closed_ || ids_.contains(id); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint32_t> ids_; // guarded by mutex_
    bool closed_ = false;    // guarded by mutex_
    bool paused_ = false;    // guarded by mutex_
};

// Reads replies until the server closes the connection; each must be a reply message.
inline void DrainReplies(int fd, Answers& answers) {
    // Uninitialised: zeroing it would be most of a short input's work.
    constexpr size_t kBufferBytes = wire::kMaxMessageBytes + 1;
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
    for (;;) {
        answers.awaitReading();
        const ssize_t length = ::recv(fd, buffer.get(), kBufferBytes, MSG_TRUNC);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        if (size_t(length) > wire::kMaxMessageBytes)
            abort();
        const auto header = wire::ParseHeader({buffer.get(), size_t(length)});
        if (!header || (header->op & wire::kReplyBit) == 0)
            abort();
        wire::Reader reader(
            std::span<const uint8_t>(buffer.get(), size_t(length)).subspan(wire::kHeaderBytes));
        wire::ReplyPrefix prefix;
        if (!wire::ReadReplyPrefix(reader, prefix))
            abort();
        answers.answered(header->id);
    }
    answers.closed();
}

// One connection for one input: replies are drained as they come; the end closes the client's
// side for writing and waits until the server has closed the connection.
class ClientConnection {
public:
    explicit ClientConnection(HostUnderTest& host) : fd_(host.connect()) { drain(); }
    // Sends `first` and waits for its one reply (an Open, so that the requests after it find
    // its handle: the server parses a request's handle as it reads it) before the rest.
    // `status` is the reply's.
    ClientConnection(HostUnderTest& host, std::span<const uint8_t> first, uint32_t& status)
        : fd_(host.connect()) {
        status = ~0u;
        const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(wire::kMaxMessageBytes);
        if (send(first)) {
            const ssize_t length = ::recv(fd_, buffer.get(), wire::kMaxMessageBytes, 0);
            if (length >= ssize_t(wire::kHeaderBytes)) {
                wire::Reader reader(std::span<const uint8_t>(buffer.get(), size_t(length))
                                        .subspan(wire::kHeaderBytes));
                wire::ReplyPrefix prefix;
                if (wire::ReadReplyPrefix(reader, prefix))
                    status = prefix.status;
            }
        }
        drain();
    }
    ~ClientConnection() {
        answers_.pauseReading(false);
        ::shutdown(fd_, SHUT_WR);
        replies_.join();
        ::close(fd_);
    }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // False once the server has closed the connection (a malformed message).
    // Also false when the server has read nothing for a while: a client that reads no
    // replies is in time read no more either.
    bool send(std::span<const uint8_t> packet) {
        for (;;) {
            if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
                return true;
            if (errno == EINTR)
                continue;
            pollfd writable{fd_, POLLOUT, 0};
            if (errno != EAGAIN || ::poll(&writable, 1, 200) <= 0)
                return false;
        }
    }
    // Sends a request and waits (boundedly) for its first reply, so that what follows meets
    // the state it made: a Control after an Open finds the handle the Open returned.
    bool sendAndAwait(std::span<const uint8_t> packet, uint32_t id) {
        if (!send(packet))
            return false;
        if (!answers_.readingPaused())
            answers_.await(id, std::chrono::milliseconds(200));
        return true;
    }
    // From now until the end of the connection the client reads no reply.
    void stopReading() { answers_.pauseReading(true); }

private:
    void drain() {
        replies_ = std::thread([this] { DrainReplies(fd_, answers_); });
    }

    const int fd_;
    Answers answers_;
    std::thread replies_;
};

} // namespace kilnar_fuzz
