// What every connection of a server shares: the host it serves and the server's counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kilnar_host/host.h"

namespace kilnar_host::detail {

struct ServerContext {
    explicit ServerContext(Host& host) : host(host) {}

    Host& host;
    std::atomic<uint64_t> connections{0}; // served so far; also numbers them from 1
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> malformed{0};

    // Counts a connection closed for a malformed message and says why in the trace.
    void closedForMalformed(uint64_t connection, const std::string& why);
};

} // namespace kilnar_host::detail
