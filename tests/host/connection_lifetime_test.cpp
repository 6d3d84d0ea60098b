// A connection's end when no reader ever ran: one never started (the decoding fuzzer makes
// such connections by the million) and one whose reader the pool could not start both go at
// once, without waiting for a reader that will never mark them ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include "connection.h"
#include "kilnar_host/host.h"
#include "server_context.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_host::detail::Connection;
using kilnar_host::detail::ServerContext;

class ConnectionLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-conn-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        host_ = std::make_unique<kilnar_host::Host>(kilnar_host::HostConfig::parse(
            "[host]\nroot = \"" + root_.string() + "\"\ntime_scale = 0.001\n", "conn-test.toml"));
        context_ = std::make_unique<ServerContext>(*host_);
    }
    void TearDown() override {
        context_.reset();
        if (host_) {
            EXPECT_EQ(host_->shutdown(), std::vector<std::string>{}) << "verifier findings";
        }
        host_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A connection on one end of a fresh socket pair; the test keeps the other end.
    std::unique_ptr<Connection> connection() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        return std::make_unique<Connection>(*context_, fds[0], nullptr, 1);
    }

    // Destroys `doomed` on a thread of its own. Should that not end within a generous while
    // (the destructor waits for an end that never comes), the test fails and the process
    // ends, as the destroying thread cannot be abandoned.
    static void ExpectGoneAtOnce(std::unique_ptr<Connection> doomed) {
        auto gone = std::async(std::launch::async, [&doomed] { doomed.reset(); });
        if (gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            return;
        ADD_FAILURE() << "the connection's end is still awaited";
        std::_Exit(1);
    }

    fs::path root_;
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<ServerContext> context_;
    int peer_ = -1;
};

TEST_F(ConnectionLifetimeTest, OneNeverStartedGoesAtOnce) {
    auto never = connection();
    EXPECT_TRUE(never->ended());
    ExpectGoneAtOnce(std::move(never));
    ::close(peer_);
}

TEST_F(ConnectionLifetimeTest, OneWhoseReaderCannotStartThrowsAndGoesAtOnce) {
    context_->slowRequests.stop();
    context_->workers.stop(); // refuses every later task
    auto refused = connection();
    EXPECT_THROW(refused->start(), std::system_error);
    EXPECT_TRUE(refused->ended());
    ExpectGoneAtOnce(std::move(refused));
    ::close(peer_);
}

} // namespace
} // namespace kilnar_test
