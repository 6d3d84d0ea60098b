// What every connection of a server shares: the host it serves, the threads that run requests
// and the server's counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kilnar_host/host.h"
#include "worker_pool.h"

namespace kilnar_host::detail {

struct ServerContext {
    explicit ServerContext(Host& host) : host(host) {}

    // Idle request threads kept for the next requests: enough for every client of a busy
    // moment, few enough to cost nothing much when all is quiet.
    static constexpr size_t kIdleWorkers = 16;

    Host& host;
    // Ends after every connection (the server destroys those first), so no request is running.
    WorkerPool workers{kIdleWorkers};
    std::atomic<uint64_t> connections{0}; // served so far; also numbers them from 1
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> malformed{0};

    // Counts a connection closed for a malformed message and says why in the trace.
    void closedForMalformed(uint64_t connection, const std::string& why);
};

} // namespace kilnar_host::detail
