// The host's own health check: a client's round trip through the socket it serves (connect, a
// request every client may send, its reply), so that it passes only while the socket accepts,
// a connection's reader reads and a request thread answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kilnar_host::service {

// "" when the socket answered within `timeout`; else what went wrong, for a person.
[[nodiscard]] std::string SocketAnswers(const std::filesystem::path& socket,
                                        std::chrono::milliseconds timeout);

} // namespace kilnar_host::service
