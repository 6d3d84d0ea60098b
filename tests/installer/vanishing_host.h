// A stand-in for kilnard that takes one request and closes the connection without an
// answer, as a host that goes away mid-request does.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace kilnar_test {

class VanishingHost {
public:
    explicit VanishingHost(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        thread_ = std::thread([this] {
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0)
                return;
            char request[4096];
            (void)::recv(connection, request, sizeof request, 0);
            ::close(connection);
        });
    }
    ~VanishingHost() {
        ::shutdown(fd_, SHUT_RDWR); // ends an accept that got no connection
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

} // namespace kilnar_test
