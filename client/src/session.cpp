/*
 * Builds a client over either an in-process host or a socket, and takes the parts down in the
 * reverse order of their making.
 */
#include "session.h"

namespace kilnar_cli {

std::unique_ptr<Session> Session::Embedded(kilnar_host::HostConfig config) {
    auto session = std::make_unique<Session>(Key());
    session->host_ = std::make_unique<kilnar_host::Host>(std::move(config));
    session->server_ = std::make_unique<kilnar_host::Server>(*session->host_);
    session->client_ = kilnar::Client::adopt(session->server_->connectSelf());
    return session;
}

std::unique_ptr<Session> Session::Remote(const std::string& socketPath) {
    auto session = std::make_unique<Session>(Key());
    session->client_ = kilnar::Client::connect(socketPath);
    return session;
}

Session::~Session() {
    (void)shutdown();
}

std::vector<std::string> Session::shutdown() {
    // The connection ends first, so the server has nothing in flight when it stops.
    client_.reset();
    if (server_)
        server_->stop();
    server_.reset();
    if (!host_)
        return {};
    // host_ is kept, so after an explicit shutdown() the destructor calls Host::shutdown() a
    // second time.
    return host_->shutdown();
}

} // namespace kilnar_cli
