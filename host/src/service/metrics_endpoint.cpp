/*
 * Serves one page over HTTP from a thread of its own. The constructor sets the limits and the
 * route, then binds on the caller's thread, so that a bind failure throws there and no thread is
 * left to join. It returns once the server runs or its listen has ended, and the destructor relies
 * on that when it stops the server and joins.
 */
#include "metrics_endpoint.h"

#include <httplib.h>

#include "metrics_text.h"

namespace kilnar_host::service {
namespace {

constexpr time_t kTimeoutSeconds = 5;
constexpr size_t kMaxBodyBytes = 1024; // a GET brings none
constexpr size_t kKeepAliveRequests = 100;

} // namespace

MetricsEndpoint::MetricsEndpoint(const MetricsConfig& config, std::function<std::string()> render)
    : server_(std::make_unique<httplib::Server>()) {
    server_->set_read_timeout(kTimeoutSeconds, 0);
    server_->set_write_timeout(kTimeoutSeconds, 0);
    server_->set_idle_interval(0, 100'000);
    server_->set_keep_alive_max_count(kKeepAliveRequests);
    server_->set_keep_alive_timeout(kTimeoutSeconds);
    server_->set_payload_max_length(kMaxBodyBytes);
    // The callback is captured by copy, because requests call it after the constructor's parameter
    // is gone.
    server_->Get("/metrics", [render](const httplib::Request&, httplib::Response& response) {
        response.set_content(render(), kMetricsContentType);
    });
    if (config.port == 0) {
        const int port = server_->bind_to_any_port(config.address);
        if (port <= 0)
            throw HostError("metrics: cannot listen on " + config.address + " (any port)");
        port_ = uint16_t(port);
    } else {
        if (!server_->bind_to_port(config.address, config.port))
            throw HostError("metrics: cannot listen on " + config.address + ":" +
                            std::to_string(config.port));
        port_ = config.port;
    }
    thread_ = std::thread([this] {
        (void)server_->listen_after_bind();
        // Releases the constructor's wait if listening ends before is_running() was ever seen
        // true.
        listening_.store(false);
    });
    // A stop before the server runs would find nothing to stop: wait until it runs (or ended).
    while (!server_->is_running() && listening_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MetricsEndpoint::~MetricsEndpoint() {
    server_->stop();
    thread_.join();
}

} // namespace kilnar_host::service
