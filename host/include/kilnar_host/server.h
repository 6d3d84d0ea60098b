// The client server: kilnard's side of the wire protocol (kilnar/protocol.h). Each connection
// is read by its own thread; each request runs in a thread of its own that acts for the peer's
// token, so a request that blocks in the driver holds up nothing else. Replies go back in the
// order requests finish. A malformed, truncated or oversized message closes its connection
// only and is counted in the trace.
#pragma once

#include <memory>
#include <string>

#include "kilnar_host/activity.h"
#include "kilnar_host/host.h"
#include "nt/system.h"

namespace kilnar_host {

class Server {
public:
    // The host must outlive the server's requests: stop the server before Host::shutdown.
    explicit Server(Host& host);
    // Stops: closes the listening socket and every connection, waits for their requests.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the config's socket (removing a stale one), sets its mode and group and starts
    // accepting. Each peer's identity comes from SO_PEERCRED and SO_PEERGROUPS. Throws
    // HostError.
    void listen();
    // Serves one connected SOCK_SEQPACKET socket (taking ownership) for `token`. Beyond the
    // configured number of connections (in all, or of one user), the peer gets one reply with
    // the connection's id (kilnar::wire::kConnectionId) that says why, and the socket closes.
    void serve(int fd, std::shared_ptr<const nt::AccessToken> token);
    // A socket connected to this server as this process's own user: embedded clients talk
    // through it exactly as remote ones do. The caller owns the returned descriptor.
    [[nodiscard]] int connectSelf();
    // Stops accepting and closes every connection; waits for requests in flight, and aborts
    // the commands of those that do not end within a moment (a command may otherwise run
    // until its time-out, which a client chooses).
    void stop();

    // Root and the host's own user may administer the host.
    [[nodiscard]] static bool IsAdministrator(const nt::AccessToken* token);
    // The token of the calling process.
    [[nodiscard]] static std::shared_ptr<const nt::AccessToken> SelfToken();

    struct Counters {
        uint64_t connections = 0;
        uint64_t requests = 0;
        uint64_t malformed = 0; // connections closed for a malformed message
        uint64_t refused = 0;   // connections refused for being too many
    };
    [[nodiscard]] Counters counters() const;
    // What the host's recorders have done since the server started, from its burn records.
    [[nodiscard]] Activity::Snapshot activity() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kilnar_host
