// What the commands talk to: a kilnar::Client connected to kilnard's socket, or to a host
// booted inside this process and served through a connection of its own server, exactly as a
// remote host would serve it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kilnar/client.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"

namespace kilnar_cli {

class Session {
public:
    // Boots a host in this process; throws kilnar_host::HostError or kilnar::Error.
    [[nodiscard]] static std::unique_ptr<Session> Embedded(kilnar_host::HostConfig config);
    // Connects to kilnard; throws kilnar::Error.
    [[nodiscard]] static std::unique_ptr<Session> Remote(const std::string& socketPath);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] kilnar::Client& client() { return *client_; }
    // The embedded host, or nullptr for a remote one.
    [[nodiscard]] kilnar_host::Host* host() { return host_.get(); }
    // Ends the connection; an embedded host then stops serving and shuts down. Returns what
    // the verifier found (empty when clean, and always for a remote host).
    [[nodiscard]] std::vector<std::string> shutdown();

private:
    // Only Embedded() and Remote() make one.
    struct Key {
        explicit Key() = default;
    };

public:
    explicit Session(Key) {}

private:
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<kilnar_host::Server> server_;
    std::shared_ptr<kilnar::Client> client_;
};

} // namespace kilnar_cli
