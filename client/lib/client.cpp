/*
 * Connects to the host's socket and opens devices over it. connect() passes its descriptor to
 * adopt(), which wraps it in a shared Client whose State owns the connection and closes the socket
 * in the end. open() sends a name and builds a Device from the returned handle and a shared
 * pointer to the client. Its first form returns a refusal as a status and throws Error for
 * transport failures and malformed replies; the second throws for a refusal too.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_state.h"

namespace kilnar {

namespace detail {

std::string StatusText(uint32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", status);
    const std::string name = StatusName(status);
    return name.empty() ? hex : std::string(hex) + " (" + name + ")";
}

void ExpectFieldsEnd(const wire::Reader& r, const char* what) {
    // atEnd() is also false after a failed read, so this one test catches both missing and surplus
    // bytes.
    if (!r.atEnd())
        throw Error(std::string("malformed ") + what + " reply from the host");
}

} // namespace detail

std::string DefaultHostSocket() {
    // A variable that is set but empty counts as unset.
    const char* variable = std::getenv("KILNAR_HOST");
    return variable != nullptr && *variable != '\0' ? variable : "/run/kilnar/kilnard.sock";
}

std::shared_ptr<Client> Client::connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so the zeroed structure keeps a terminating NUL
    // after the copy.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
        throw Error("the socket path \"" + socketPath + "\" is empty or too long");
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Error(std::string("cannot create a socket: ") + std::strerror(errno));
    int result = -1;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        std::string hint;
        if (error == ENOENT || error == ECONNREFUSED)
            hint = " (is kilnard running?)";
        else if (error == EACCES)
            hint = " (the socket's group and mode decide who may connect)";
        throw Error("cannot connect to " + socketPath + ": " + std::strerror(error) + hint);
    }
    return adopt(fd);
}

std::shared_ptr<Client> Client::adopt(int fd) {
    if (fd < 0)
        throw Error("no socket to talk through");
    // open() calls shared_from_this(), which needs a Client that a shared_ptr owns.
    return std::make_shared<Client>(Key(), fd);
}

Client::Client(Key, int fd) : state_(std::make_unique<State>(fd)) {}

Client::~Client() = default;

uint32_t Client::open(const std::string& name, Device& device) {
    wire::Writer w;
    w.string(name);
    const auto reply = state_->connection.request(wire::Op::Open, w.data());
    if (!Succeeded(reply.prefix.status))
        return reply.prefix.status;
    auto r = reply.fields();
    uint32_t handle = 0;
    if (!r.u32(handle))
        throw Error("malformed open reply from the host");
    detail::ExpectFieldsEnd(r, "open");
    // Assigned only once the reply has proved well formed; until then the caller's device stays as
    // it was.
    device = Device(shared_from_this(), handle, name);
    return reply.prefix.status;
}

Device Client::open(const std::string& name) {
    Device device;
    const uint32_t status = open(name, device);
    if (!device.isOpen())
        throw Error("cannot open " + name + ": " + detail::StatusText(status));
    return device;
}

} // namespace kilnar
