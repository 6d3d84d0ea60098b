// What a kilnar::Client holds, shared by the library's sources.
#pragma once

#include "connection.h"
#include "kilnar/client.h"

namespace kilnar {

struct Client::State {
    explicit State(int fd) : connection(fd) {}
    detail::Connection connection;
};

namespace detail {

// The status text for messages: "0xC0000022 (STATUS_ACCESS_DENIED)".
[[nodiscard]] std::string StatusText(uint32_t status);
// Throws Error unless the reply's fields were read completely and well.
void ExpectFieldsEnd(const wire::Reader& r, const char* what);

} // namespace detail
} // namespace kilnar
