// Whole connections to the host's server, as a local user who may open the devices but is no
// administrator: each input is a run of messages, sent through a socket pair that the server
// serves like any accepted connection, with the replies read as they come until the server
// closes its end. Every reply must be a well-formed message.
//
// Input: records of [u8 op][u8 id][u16 length][length bytes]. The op and id go into a proper
// header around the bytes as the body; op 0xFF sends the bytes as the whole packet instead
// (headers of any shape). A record cut short by the end of the input is sent as far as it goes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kilnar/protocol.h"
#include "kilnar_host/host.h"
#include "kilnar_host/host_config.h"
#include "kilnar_host/server.h"

namespace {

namespace fs = std::filesystem;
namespace wire = kilnar::wire;

constexpr uint8_t kRawPacket = 0xFF;

// A DVD+R recorder with its disc in the root and a cache drive, at a small time scale so that
// the driver's waits are short.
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
        if (!host_->shutdown().empty())
            abort(); // the verifier found something the connections left behind
        host_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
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
    fs::path root_;
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<kilnar_host::Server> server_;
    std::shared_ptr<const nt::AccessToken> stranger_;
};

// Reads replies until the server closes the connection; each must be a reply message.
void DrainReplies(int fd) {
    std::vector<uint8_t> buffer(wire::kMaxMessageBytes + 1);
    for (;;) {
        const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return;
        if (size_t(length) > wire::kMaxMessageBytes)
            abort();
        const auto header = wire::ParseHeader({buffer.data(), size_t(length)});
        if (!header || (header->op & wire::kReplyBit) == 0)
            abort();
        wire::Reader reader(
            std::span<const uint8_t>(buffer.data(), size_t(length)).subspan(wire::kHeaderBytes));
        wire::ReplyPrefix prefix;
        if (!wire::ReadReplyPrefix(reader, prefix))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HostUnderTest host;
    const int fd = host.connect();
    std::thread replies([fd] { DrainReplies(fd); });
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 4) {
        const uint8_t op = rest[0];
        const uint8_t id = rest[1];
        const size_t length = std::min<size_t>(rest[2] | size_t(rest[3]) << 8, rest.size() - 4);
        const auto bytes = rest.subspan(4, length);
        rest = rest.subspan(4 + length);
        const auto packet = op == kRawPacket ? std::vector<uint8_t>(bytes.begin(), bytes.end())
                                             : wire::Frame(op, id, bytes);
        if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
            break; // the server closed the connection: a malformed message
    }
    ::shutdown(fd, SHUT_WR);
    replies.join();
    ::close(fd);
    return 0;
}
