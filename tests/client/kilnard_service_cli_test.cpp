// kilnard as systemd and a monitoring system see it: READY=1 comes only once its socket
// answers a client, then status lines with what it records and the watchdog's keep-alive while
// its health check passes, and STOPPING=1 at SIGTERM; its metrics as Prometheus text over HTTP,
// counted from the jobs clients run, and checked by promtool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "build_locations.h"
#include "cli_fixture.h"
#include "kilnar/client.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service manager's end of sd_notify: a datagram socket the test binds.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    [[nodiscard]] bool bound() const { return bound_; }
    // The next message, or "" when none comes within `wait`.
    std::string next(std::chrono::milliseconds wait) {
        pollfd poll{fd_, POLLIN, 0};
        if (::poll(&poll, 1, int(wait.count())) <= 0)
            return "";
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, size_t(got)) : "";
    }
    // Messages until one holds `text` (returned), or "" when none does within `wait`.
    std::string until(const std::string& text, std::chrono::milliseconds wait,
                      std::vector<std::string>* seen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (seen != nullptr && !message.empty())
                seen->push_back(message);
            if (message.find(text) != std::string::npos)
                return message;
        }
        return "";
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

struct HttpReply {
    int status = 0;
    std::string headers;
    std::string body;
};

// One HTTP/1.0 request on loopback, as a scraper sends it.
HttpReply Http(uint16_t port, const std::string& method, const std::string& path) {
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return reply;
    }
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        text.append(buffer, size_t(got));
    ::close(fd);
    const size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos)
        return reply;
    reply.status = std::stoi(text.substr(9, 3));
    reply.headers = text.substr(0, end);
    reply.body = text.substr(end + 4);
    return reply;
}

// One DVD+R recorder of 100 kB/s on a clock ten times as fast as real time: a job of a few
// hundred blocks runs long enough for the host to see its progress, and its disc closes in a
// few seconds.
constexpr const char* kHostLines = "time_scale = 0.1\n";
constexpr const char* kDevices = R"(
[[volume]]
letter = "S"
path = "VOLUME"
[[device]]
name = "rec0"
kind = "emulated-recorder"
medium = "dvd+r"
speed = 100000
)";

class KilnardServiceTest : public KilnardCliFixture {
protected:
    void SetUp() override {
        KilnardCliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        socket_ = (dir_ / "kilnard.sock").string();
    }
    // The volume and the recorder, after `before` (the [metrics] table).
    std::string rest(const std::string& before = "") const {
        std::string devices = kDevices;
        devices.replace(devices.find("VOLUME"), 6, (dir_ / "vol").string());
        return before + devices;
    }
    // The configuration startKilnard writes, for a kilnard the test starts itself.
    void writeConfig() {
        std::ofstream(dir_ / "kilnard.toml") << "[host]\nroot = \"" << (dir_ / "root").string()
                                             << "\"\nsocket = \"" << socket_ << "\"\n"
                                             << kHostLines << rest();
    }
    fs::path image(size_t blocks) {
        const fs::path source = dir_ / "vol" / "disc.iso";
        std::ofstream(source, std::ios::binary) << std::string(blocks * 2048, 'm');
        return source;
    }
};

TEST_F(KilnardServiceTest, ReadyComesOnceTheSocketAnswersThenStatusWatchdogAndStopping) {
    writeConfig();
    NotifySocket notify(dir_ / "notify.sock");
    ASSERT_TRUE(notify.bound());
    // A watchdog of 0.9 s: kilnard's health check runs every 0.3 s.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kilnar_build::kHost, "--config", (dir_ / "kilnard.toml").string()},
        dir_ / "kilnard.err",
        EnvChanges{{"NOTIFY_SOCKET", (dir_ / "notify.sock").string()},
                   {"WATCHDOG_USEC", "900000"},
                   {"WATCHDOG_PID", std::nullopt}});
    ASSERT_TRUE(daemon_->started());

    std::vector<std::string> before;
    const std::string ready = notify.until("READY=1", 60s, &before);
    ASSERT_FALSE(ready.empty()) << ReadFile(dir_ / "kilnard.err");
    // Right then a client is served: the socket is there and answers.
    std::vector<std::string> targets;
    try {
        for (const auto& device : kilnar::Client::connect(socket_)->devices())
            targets.push_back(device.target);
    } catch (const kilnar::Error& error) {
        ADD_FAILURE() << "no answer right after READY=1: " << error.what();
    }
    EXPECT_EQ(targets, std::vector<std::string>{"rec0"});
    EXPECT_EQ(before.size(), 1u) << "messages before READY=1: " << before.front();
    EXPECT_NE(ready.find("STATUS=idle; 1 recorder; 0 discs recorded, 0 failed"), std::string::npos)
        << ready;

    // The keep-alive keeps coming while the health check passes.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(notify.until("WATCHDOG=1", 5s).empty()) << "keep-alive " << i;

    // What the status line says follows the jobs.
    const Outcome recorded = kilnar({"record", "rec0", image(64).string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    EXPECT_FALSE(notify.until("STATUS=idle; 1 recorder; 1 disc recorded, 0 failed", 10s).empty());

    daemon_->signal(SIGTERM);
    EXPECT_FALSE(notify.until("STOPPING=1", 30s).empty());
    EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
    daemon_.reset();
}

// Where its output is journald's stream (JOURNAL_STREAM names it, as systemd sets it), each of
// kilnard's lines starts with its syslog priority; a configuration it refuses is an error.
TEST_F(KilnardServiceTest, UnderJournaldEachLineCarriesItsPriority) {
    writeConfig();
    std::ofstream(dir_ / "bad.toml")
        << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nno_such_key = 1\n";
    // Both streams into one file, as journald takes them, and the stream named.
    const std::string journal = (dir_ / "journal").string();
    const auto start = [&](const fs::path& config) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec >\"$0\" 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i "
                                     "\"$0\") exec \"$1\" --config \"$2\"",
                                     journal, kilnar_build::kHost, config.string()},
            dir_ / "sh.err");
    };
    auto refused = start(dir_ / "bad.toml");
    EXPECT_EQ(refused->wait(), 2);
    EXPECT_EQ(ReadFile(journal).rfind("<3>kilnard: ", 0), 0u) << ReadFile(journal);

    daemon_ = start(dir_ / "kilnard.toml");
    for (int i = 0; i < 1200 && ReadFile(journal).find("serving") == std::string::npos; i++)
        usleep(50'000);
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0) << ReadFile(journal);
    daemon_.reset();
    const std::string lines = ReadFile(journal);
    for (const std::string& line :
         {"<6>kilnard: serving " + socket_ + "\n",
          std::string("<5>kilnard: Terminated, stopping\n"), std::string("<6>kilnard: stopped\n")})
        EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
    EXPECT_EQ(lines.find("\nkilnard:"), std::string::npos) << lines;
}

// A host that cannot serve its socket never says it is ready.
TEST_F(KilnardServiceTest, AHostThatCannotServeIsNeverReady) {
    socket_ = (dir_ / "no-such-folder" / "kilnard.sock").string();
    writeConfig();
    NotifySocket notify(dir_ / "notify.sock");
    ASSERT_TRUE(notify.bound());
    ChildProcess daemon(
        std::vector<std::string>{kilnar_build::kHost, "--config", (dir_ / "kilnard.toml").string()},
        dir_ / "kilnard.err", EnvChanges{{"NOTIFY_SOCKET", (dir_ / "notify.sock").string()}});
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(daemon.wait(), 1) << ReadFile(dir_ / "kilnard.err");
    EXPECT_NE(ReadFile(dir_ / "kilnard.err").find("kilnard: cannot serve"), std::string::npos)
        << ReadFile(dir_ / "kilnard.err");
    for (std::string message; !(message = notify.next(100ms)).empty();)
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << message;
}

TEST_F(KilnardServiceTest, MetricsCountTheJobsAndPassPromtool) {
    startKilnard(kHostLines, rest("[metrics]\nlisten = \"127.0.0.1:0\"\n"));
    // The line after "serving" names the port the host picked.
    const auto line = daemon_->readLine();
    ASSERT_TRUE(line.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        *line, match, std::regex(R"(kilnard: metrics on http://127\.0\.0\.1:(\d+)/metrics)")))
        << *line;
    const auto port = uint16_t(std::stoi(match[1]));

    const auto check = [&](const std::string& text) {
        std::ofstream(dir_ / "metrics.txt") << text;
        const Outcome promtool = RunToEnd(
            {"/bin/sh", "-c", "promtool check metrics < " + (dir_ / "metrics.txt").string()}, dir_);
        EXPECT_EQ(promtool.exitCode, 0) << promtool.out << promtool.err << text;
        EXPECT_EQ(promtool.out + promtool.err, "") << text;
    };
    HttpReply before = Http(port, "GET", "/metrics");
    ASSERT_EQ(before.status, 200) << before.headers;
    EXPECT_NE(before.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
        << before.headers;
    EXPECT_NE(before.body.find("kilnar_discs_recorded_total{recorder=\"rec0\"} 0\n"),
              std::string::npos)
        << before.body;
    check(before.body);

    const fs::path source = image(256);
    const Outcome recorded = kilnar({"record", "rec0", source.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const Outcome verified = kilnar({"verify", "rec0", source.string()});
    ASSERT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    const HttpReply after = Http(port, "GET", "/metrics");
    ASSERT_EQ(after.status, 200);
    for (const std::string& series : std::vector<std::string>{
             "kilnar_discs_recorded_total{recorder=\"rec0\"} 1\n",
             "kilnar_discs_failed_total{recorder=\"rec0\"} 0\n",
             "kilnar_discs_verified_total{recorder=\"rec0\"} 1\n",
             "kilnar_underruns_total{recorder=\"rec0\"} 0\n",
             "kilnar_recorded_bytes_total{recorder=\"rec0\"} " + std::to_string(256 * 2048) + "\n",
             "kilnar_recording_jobs 0\n"})
        EXPECT_NE(after.body.find(series), std::string::npos) << series << after.body;
    EXPECT_TRUE(
        std::regex_search(after.body, std::regex("\nkilnar_last_job_lowest_drive_buffer_fill_ratio"
                                                 "\\{recorder=\"rec0\"\\} [01](\\.\\d+)?\n")))
        << after.body;
    EXPECT_TRUE(std::regex_search(after.body, std::regex("\nkilnard_cpu_seconds_per_gigabyte \\d")))
        << after.body;
    check(after.body);

    // Only the metrics are there, and only to read.
    EXPECT_EQ(Http(port, "GET", "/").status, 404);
    EXPECT_EQ(Http(port, "GET", "/metrics/../etc/passwd").status, 404);
    EXPECT_NE(Http(port, "POST", "/metrics").status, 200);
}

} // namespace
} // namespace kilnar_test
