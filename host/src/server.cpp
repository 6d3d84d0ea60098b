// The server: the listening socket, its accept thread and the connections it serves.
#include "kilnar_host/server.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "connection.h"
#include "kilnar/protocol.h"
#include "server_context.h"

namespace kilnar_host {
namespace {

// How long the stop lets the requests in flight end by themselves before it aborts the
// commands they wait for.
constexpr std::chrono::milliseconds kStopPatience{200};

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The peer's credentials: SO_PEERCRED for the ids, SO_PEERGROUPS for its groups.
std::shared_ptr<const nt::AccessToken> PeerToken(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return nullptr;
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = credentials.uid;
    token->gid = credentials.gid;
    token->pid = credentials.pid;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE)
            return nullptr;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    token->groups.assign(groups.begin(), groups.end());
    return token;
}

} // namespace

detail::SharedThreads::Taken detail::SharedThreads::take(uid_t user, bool counted) {
    std::lock_guard lock(mutex_);
    if (taken_ >= limit_)
        return Taken::AllTaken;
    if (counted) {
        const auto held = byUser_.find(user);
        if (held != byUser_.end() && held->second >= perUser_)
            return Taken::UsersShareTaken;
        ++byUser_[user];
    }
    ++taken_;
    return Taken::Yes;
}

void detail::SharedThreads::give(uid_t user, bool counted) {
    std::lock_guard lock(mutex_);
    --taken_;
    if (!counted)
        return;
    const auto held = byUser_.find(user);
    if (held != byUser_.end() && --held->second == 0)
        byUser_.erase(held);
}

void detail::ServerContext::closedForMalformed(uint64_t connection, const std::string& why) {
    malformed.fetch_add(1, std::memory_order_relaxed);
    nt::System::current().trace().append("kilnard: connection " + std::to_string(connection) +
                                         " closed: " + why + "\n");
}

struct Server::State {
    explicit State(Host& host) : context(host) {}

    detail::ServerContext context;
    std::mutex mutex; // guards listenFd, wakeFd, acceptor, connections and stopped
    int listenFd = -1;
    int wakeFd = -1; // an eventfd that wakes the accept thread to stop
    std::thread acceptor;
    std::list<std::unique_ptr<detail::Connection>> connections;
    bool stopped = false;

    void acceptLoop(int listening, int wake, Server& server);
    // Lets go of the connections that have ended.
    void reap();
    void takeEndedLocked(std::list<std::unique_ptr<detail::Connection>>& ended);
    // Why a connection for `token` is refused ("" when it may be served). mutex held.
    [[nodiscard]] std::string refusalLocked(const nt::AccessToken& token) const;
};

Server::Server(Host& host) : state_(std::make_unique<State>(host)) {}

Server::~Server() {
    stop();
}

void Server::listen() {
    const HostConfig& config = state_->context.host.config();
    const std::string path = config.socket.string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        throw HostError("the socket path \"" + path + "\" is empty or too long");
    std::memcpy(address.sun_path, path.data(), path.size());

    gid_t socketGroup = getegid();
    if (!config.socketGroup.empty()) {
        const struct group* entry = getgrnam(config.socketGroup.c_str());
        if (entry == nullptr)
            throw HostError("the socket group \"" + config.socketGroup + "\" does not exist");
        socketGroup = entry->gr_gid;
    }

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw HostError(Errno("cannot create the socket"));
    // A socket file left by a host that did not stop cleanly goes; one a running host still
    // serves on stays its own.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool served =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0)
            ::close(probe);
        if (served) {
            ::close(fd);
            throw HostError("another host serves on " + path);
        }
        (void)unlink(path.c_str());
    }
    // Nobody may connect before the mode and group are right: the socket is made in a folder
    // only we may enter, set up there and then moved into place. (The umask is the process's,
    // and other threads create files meanwhile, so it is not the tool here.)
    if (lstat(path.c_str(), &existing) == 0) {
        ::close(fd);
        throw HostError(path + " exists and is not a socket a host left behind");
    }
    std::string folder = (config.socket.parent_path() / ".kilnard-XXXXXX").string();
    if (config.socket.parent_path().empty())
        folder = ".kilnard-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        const std::string error = Errno("cannot create a folder beside " + path);
        ::close(fd);
        throw HostError(error);
    }
    const std::string staging = folder + "/s";
    sockaddr_un stagingAddress{};
    stagingAddress.sun_family = AF_UNIX;
    bool placed = false;
    std::string error;
    if (staging.size() >= sizeof(stagingAddress.sun_path)) {
        error = "the socket path \"" + path + "\" is too long to set the socket up beside it";
    } else {
        std::memcpy(stagingAddress.sun_path, staging.data(), staging.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&stagingAddress),
                   sizeof(stagingAddress)) != 0)
            error = Errno("cannot bind " + path);
        else if (chown(staging.c_str(), uid_t(-1), socketGroup) != 0 ||
                 chmod(staging.c_str(), config.socketMode) != 0 || ::listen(fd, 64) != 0 ||
                 rename(staging.c_str(), path.c_str()) != 0)
            error = Errno("cannot set up " + path);
        else
            placed = true;
    }
    (void)unlink(staging.c_str());
    (void)rmdir(folder.c_str());
    if (!placed) {
        ::close(fd);
        throw HostError(error);
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const std::string error = Errno("cannot create an eventfd");
        ::close(fd);
        (void)unlink(path.c_str());
        throw HostError(error);
    }
    std::lock_guard lock(state_->mutex);
    if (state_->listenFd >= 0 || state_->stopped) {
        ::close(fd);
        ::close(wake);
        throw HostError("the server is already listening or has stopped");
    }
    state_->listenFd = fd;
    state_->wakeFd = wake;
    state_->acceptor = std::thread([this, fd, wake] { state_->acceptLoop(fd, wake, *this); });
}

void Server::State::acceptLoop(int listening, int wake, Server& server) {
    // Connections that ended are also let go when no one connects for a while.
    constexpr int kReapMilliseconds = 5000;
    for (;;) {
        pollfd fds[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kReapMilliseconds);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (ready <= 0) {
            reap();
            continue;
        }
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: give the connections that end a moment to return some.
            if (errno == EMFILE || errno == ENFILE)
                ::poll(nullptr, 0, 100);
            continue; // or the peer gave up before it was accepted
        }
        auto token = PeerToken(fd);
        if (!token) {
            // Without the peer's identity nothing may run for it.
            const std::string why = std::strerror(errno);
            ::close(fd);
            nt::System::current().trace().append(
                "kilnard: connection refused: the peer's credentials cannot be read: " + why +
                "\n");
            continue;
        }
        server.serve(fd, std::move(token));
    }
}

void Server::State::reap() {
    std::list<std::unique_ptr<detail::Connection>> ended;
    {
        std::lock_guard lock(mutex);
        takeEndedLocked(ended);
    }
    ended.clear(); // waits for their ends and closes their sockets, outside the lock
}

void Server::State::takeEndedLocked(std::list<std::unique_ptr<detail::Connection>>& ended) {
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->ended()) {
            ended.push_back(std::move(*it));
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

std::string Server::State::refusalLocked(const nt::AccessToken& token) const {
    // Root and the host's own user always get in: they are the ones who put things right.
    if (IsAdministrator(&token))
        return {};
    const HostLimits& limits = context.host.config().limits;
    size_t all = 0, theirs = 0;
    for (const auto& connection : connections) {
        if (connection->ended() || IsAdministrator(connection->token().get()))
            continue;
        ++all;
        theirs += connection->token()->uid == token.uid ? 1 : 0;
    }
    if (theirs >= limits.connectionsPerUser)
        return "uid " + std::to_string(token.uid) + " has " + std::to_string(theirs) +
               " connections, the most one user may have";
    if (all >= limits.connections)
        return "the host serves " + std::to_string(all) + " connections, the most it may";
    return {};
}

void Server::serve(int fd, std::shared_ptr<const nt::AccessToken> token) {
    std::list<std::unique_ptr<detail::Connection>> ended;
    std::string refusal;
    bool tellPeer = false; // the refusal goes to the peer on `fd`, which is then closed
    {
        std::lock_guard lock(state_->mutex);
        state_->takeEndedLocked(ended);
        if (!state_->stopped)
            refusal = state_->refusalLocked(*token);
        if (state_->stopped) {
            ::close(fd);
        } else if (!refusal.empty()) {
            tellPeer = true;
        } else {
            const uint64_t number =
                state_->context.connections.fetch_add(1, std::memory_order_relaxed) + 1;
            auto connection =
                std::make_unique<detail::Connection>(state_->context, fd, std::move(token), number);
            try {
                connection->start();
                state_->connections.push_back(std::move(connection));
            } catch (const std::system_error&) {
                refusal = "the host cannot start a thread to read it";
                ended.push_back(std::move(connection)); // closes the socket
            }
        }
    }
    if (!refusal.empty()) {
        state_->context.refused.fetch_add(1, std::memory_order_relaxed);
        nt::System::current().trace().append("kilnard: connection refused: " + refusal + "\n");
    }
    if (tellPeer) {
        // The client hears why before the connection closes; a client that does not read
        // cannot hold up the host (the reply fits the socket's buffer, the send does not wait).
        kilnar::wire::Writer w;
        kilnar::wire::WriteReplyPrefix(
            w, {uint32_t(STATUS_INSUFFICIENT_RESOURCES), 0, "connection refused: " + refusal});
        const auto packet =
            kilnar::wire::Frame(kilnar::wire::kReplyBit, kilnar::wire::kConnectionId, w.data());
        (void)!::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
    ended.clear(); // waits for their ends and closes their sockets, outside the lock
}

int Server::connectSelf() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        throw HostError(Errno("cannot create a socket pair"));
    serve(fds[0], SelfToken());
    return fds[1];
}

void Server::stop() {
    std::thread acceptor;
    std::list<std::unique_ptr<detail::Connection>> connections;
    int listening = -1, wake = -1;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        acceptor = std::move(state_->acceptor);
        listening = std::exchange(state_->listenFd, -1);
        wake = std::exchange(state_->wakeFd, -1);
    }
    if (acceptor.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof(one));
        acceptor.join();
    }
    if (listening >= 0) {
        ::close(listening);
        (void)unlink(state_->context.host.config().socket.c_str());
    }
    if (wake >= 0)
        ::close(wake);
    {
        std::lock_guard lock(state_->mutex);
        connections.swap(state_->connections);
    }
    for (auto& connection : connections)
        connection->stop();
    // A request waiting in the driver for a command (which may run until its time-out, hours
    // for a client that asks for them) would hold the stop as long: connections still busy
    // after a moment have the commands in flight aborted, again each moment until they end.
    for (auto& connection : connections)
        while (!connection->joinFor(kStopPatience))
            state_->context.host.bus().abortCommands();
    connections.clear(); // each waits for its requests and closes its handles
    state_->context.slowRequests.stop();
    state_->context.workers.stop();
}

bool Server::IsAdministrator(const nt::AccessToken* token) {
    // Without a token a thread acts for the host itself.
    return token == nullptr || token->uid == 0 || token->uid == geteuid();
}

std::shared_ptr<const nt::AccessToken> Server::SelfToken() {
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = geteuid();
    token->gid = getegid();
    token->pid = getpid();
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        if (got > 0)
            token->groups.assign(groups.begin(), groups.begin() + got);
    }
    return token;
}

Activity::Snapshot Server::activity() const {
    return state_->context.burns.activity().snapshot();
}

Server::Counters Server::counters() const {
    Counters counters;
    counters.connections = state_->context.connections.load(std::memory_order_relaxed);
    counters.requests = state_->context.requests.load(std::memory_order_relaxed);
    counters.malformed = state_->context.malformed.load(std::memory_order_relaxed);
    counters.refused = state_->context.refused.load(std::memory_order_relaxed);
    return counters;
}

} // namespace kilnar_host
