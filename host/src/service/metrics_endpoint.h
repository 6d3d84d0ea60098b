// The metrics as a monitoring system reads them: GET /metrics on the configured address (cpp-
// httplib, Debian's libcpp-httplib), every other path 404. Requests are small and bounded in
// time, so that a client that sends slowly or much cannot hold the endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kilnar_host/host.h"
#include "kilnar_host/host_config.h"

namespace httplib {
class Server;
}

namespace kilnar_host::service {

class MetricsEndpoint {
public:
    // Binds the address; throws HostError when it cannot. `render` makes the page; it runs on
    // the endpoint's threads.
    MetricsEndpoint(const MetricsConfig& config, std::function<std::string()> render);
    // Stops serving and waits for the requests in flight.
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // The port bound (the configured one, or the free one picked for port 0).
    [[nodiscard]] uint16_t port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    uint16_t port_ = 0;
    std::atomic<bool> listening_{true}; // until the serving thread's listen returns
    std::thread thread_;
};

} // namespace kilnar_host::service
