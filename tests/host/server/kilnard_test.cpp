// kilnard as a process: it serves on the configured socket with the configured mode and group,
// takes each peer's identity from the socket, and stops cleanly on SIGTERM.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_locations.h"
#include "kilnar/KilnarIoctl.h"
#include "nt/status.h"
#include "test_user.h"
#include "wire_client.h"

extern char** environ;

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// A kilnard child with its standard output and error on a pipe.
class Daemon {
public:
    // `addressSpaceKiB` (0: none) limits the daemon's address space, as `ulimit -v` does.
    explicit Daemon(const fs::path& config, size_t addressSpaceKiB = 0) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string path = kilnar_build::kHost;
        const std::string configText = config.string();
        const std::string limited =
            "ulimit -v " + std::to_string(addressSpaceKiB) + " && exec \"$0\" --config \"$1\"";
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--config"),
                        const_cast<char*>(configText.c_str()), nullptr};
        char* shellArgv[] = {const_cast<char*>("/bin/sh"),          const_cast<char*>("-c"),
                             const_cast<char*>(limited.c_str()),    const_cast<char*>(path.c_str()),
                             const_cast<char*>(configText.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, addressSpaceKiB != 0 ? "/bin/sh" : path.c_str(), &actions,
                              nullptr, addressSpaceKiB != 0 ? shellArgv : argv, environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // Reads output until it holds `text` or the daemon's output ends.
    bool awaitOutput(const std::string& text) {
        while (output_.find(text) == std::string::npos) {
            pollfd fd{out_, POLLIN, 0};
            // A guard against a daemon that hangs, not a measure of speed.
            if (poll(&fd, 1, 120'000) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof(buffer));
            if (got <= 0)
                return false;
            output_.append(buffer, size_t(got));
        }
        return true;
    }
    [[nodiscard]] bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
    // Sends `signal` and returns the exit status (-1 when it did not exit normally).
    int terminate(int signal = SIGTERM) {
        kill(pid_, signal);
        return exitStatus();
    }
    // Waits for the daemon to end by itself; its exit status as terminate() gives it.
    int exitStatus() {
        (void)awaitOutput("\x01never printed"); // reads to the end of its output
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

int ConnectTo(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

class KilnardTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnard-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Others may reach the socket's folder; the socket's own mode decides.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        socket_ = dir_ / "kilnard.sock";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // `deviceKeys` go into rec0's table.
    fs::path writeConfig(const std::string& mode, const std::string& group,
                         const std::string& deviceKeys = "") {
        const fs::path config = dir_ / "kilnard.toml";
        std::ofstream(config) << "[host]\nroot = \"" << (dir_ / "root").string()
                              << "\"\nsocket = \"" << socket_.string() << "\"\nsocket_mode = \""
                              << mode << "\"\n"
                              << (group.empty() ? "" : "socket_group = \"" + group + "\"\n")
                              << "time_scale = 0.001\n"
                                 "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
                                 "medium = \"dvd+r\"\n"
                              << deviceKeys;
        return config;
    }

    fs::path dir_;
    fs::path socket_;
};

TEST_F(KilnardTest, ServesOnItsSocketAndStopsCleanlyOnSigterm) {
    Daemon daemon(writeConfig("0640", ""));
    ASSERT_TRUE(daemon.awaitOutput("kilnard: serving " + socket_.string() + "\n"))
        << daemon.output();
    struct stat info {};
    ASSERT_EQ(stat(socket_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_gid, getegid());

    WireClient client(ConnectTo(socket_));
    ASSERT_GE(client.fd(), 0) << std::strerror(errno);
    auto reply = client.call(wire::Op::Devices);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text().find("\"target\":\"rec0\""), std::string::npos) << reply->text();
    // A handle left open: the daemon closes it on the way down.
    reply = client.call(wire::Op::Open, StringBody("rec0"));
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));

    EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("kilnard: stopped\n"), std::string::npos) << daemon.output();
    EXPECT_EQ(daemon.output().find("verifier"), std::string::npos) << daemon.output();
    EXPECT_FALSE(fs::exists(socket_)) << "the socket goes with the daemon";
    std::ifstream log(dir_ / "root" / "log" / "trace.log");
    const std::string trace((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("Kilnar[0]: Create"), std::string::npos);
    EXPECT_NE(trace.find("Kilnar[0]: Close"), std::string::npos);
}

TEST_F(KilnardTest, SigintStopsItAsSigtermDoes) {
    Daemon daemon(writeConfig("0660", ""));
    ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
    EXPECT_EQ(daemon.terminate(SIGINT), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("kilnard: stopped\n"), std::string::npos) << daemon.output();
}

TEST_F(KilnardTest, ASecondHostLeavesALiveSocketAloneAndReplacesAStaleOne) {
    // A socket file nobody listens on, as a host that was killed leaves it.
    {
        const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    const fs::path config = writeConfig("0660", "");
    Daemon first(config);
    ASSERT_TRUE(first.awaitOutput("kilnard: serving")) << first.output();

    Daemon second(config);
    EXPECT_EQ(second.exitStatus(), 1) << second.output();
    EXPECT_NE(second.output().find("another host serves on " + socket_.string()), std::string::npos)
        << second.output();
    // The first host still serves, and stops as clean as ever.
    WireClient client(ConnectTo(socket_));
    const auto reply = client.call(wire::Op::Devices);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(first.terminate(), 0) << first.output();
}

TEST_F(KilnardTest, ABadConfigurationIsReportedWithItsKey) {
    const fs::path config = dir_ / "bad.toml";
    std::ofstream(config) << "[host]\nroot = \"" << (dir_ / "root").string()
                          << "\"\nsocket_mode = \"0999\"\n";
    Daemon daemon(config);
    EXPECT_EQ(daemon.exitStatus(), 2) << daemon.output();
    EXPECT_NE(daemon.output().find("host.socket_mode"), std::string::npos) << daemon.output();
}

// What the test user's child process found.
enum ChildResult { kRefusedAtConnect = 10, kConnectFailedOtherwise, kListed, kListFailed };

// Connects as the user; when connected, lists the devices and tries an unplug, which must be
// refused. Returns a ChildResult (plus 100 when the unplug was not refused).
int AsUser(const TestUser& user, const fs::path& socket) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
            _exit(1);
        const int fd = ConnectTo(socket);
        if (fd < 0)
            _exit(errno == EACCES ? kRefusedAtConnect : kConnectFailedOtherwise);
        WireClient client(fd);
        const auto listed = client.call(wire::Op::Devices);
        const bool ok = listed && listed->prefix.status == uint32_t(STATUS_SUCCESS);
        const auto unplug = client.call(wire::Op::Unplug, StringBody("rec0"));
        const bool refused = unplug && unplug->prefix.status == uint32_t(STATUS_ACCESS_DENIED);
        _exit((ok ? kListed : kListFailed) + (refused ? 0 : 100));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects as the user and opens rec0; the open's status, or -1 when the child failed.
int64_t OpenAsUser(const TestUser& user, const fs::path& socket) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
            _exit(1);
        const int fd = ConnectTo(socket);
        if (fd < 0)
            _exit(2);
        WireClient client(fd);
        const auto reply = client.call(wire::Op::Open, StringBody("rec0"));
        if (!reply)
            _exit(3);
        _exit(reply->prefix.status == uint32_t(STATUS_SUCCESS)         ? 10
              : reply->prefix.status == uint32_t(STATUS_ACCESS_DENIED) ? 11
                                                                       : 12);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return -1;
    switch (WEXITSTATUS(status)) {
    case 10:
        return STATUS_SUCCESS;
    case 11:
        return STATUS_ACCESS_DENIED;
    default:
        return -1;
    }
}

// A user who may reach the socket opens a device only as the device's owner, group and mode
// allow: by default the socket's group may; a device of root's group alone is closed to it.
TEST_F(KilnardTest, EachDevicesOwnerGroupAndModeDecideWhoOpensIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user and to act as it";
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << "useradd is not available";
    {
        Daemon daemon(writeConfig("0660", user.name()));
        ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
        EXPECT_EQ(OpenAsUser(user, socket_), int64_t(STATUS_SUCCESS));
        EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    }
    {
        Daemon daemon(writeConfig("0660", user.name(), "group = \"root\"\n"));
        ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
        EXPECT_EQ(OpenAsUser(user, socket_), int64_t(STATUS_ACCESS_DENIED));
        EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    }
}

TEST_F(KilnardTest, TheSocketsGroupAndModeDecideWhoConnectsAndOnlyRootAdministers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user and to act as it";
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << "useradd is not available";

    {
        // Root's group only: the user is neither owner nor member.
        Daemon daemon(writeConfig("0660", "root"));
        ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
        EXPECT_EQ(AsUser(user, socket_), kRefusedAtConnect);
        EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    }
    {
        // The user's own group: it connects, lists, and is refused administration.
        Daemon daemon(writeConfig("0660", user.name()));
        ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
        struct stat info {};
        ASSERT_EQ(stat(socket_.c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, user.gid());
        EXPECT_EQ(info.st_mode & 0777, 0660u);
        EXPECT_EQ(AsUser(user, socket_), kListed);
        // Root, over the same socket, may.
        WireClient root(ConnectTo(socket_));
        const auto reply = root.call(wire::Op::Unplug, StringBody("rec0"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
        EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    }
}

TEST_F(KilnardTest, SighupReopensTheLogsAndTheHostServesOn) {
    Daemon daemon(writeConfig("0660", ""));
    ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();
    const fs::path log = dir_ / "root" / "log" / "trace.log";
    const fs::path moved = log.string() + ".old";
    fs::rename(log, moved);
    kill(daemon.pid(), SIGHUP);
    ASSERT_TRUE(daemon.awaitOutput("kilnard: logs reopened\n")) << daemon.output();
    WireClient client(ConnectTo(socket_));
    ASSERT_GE(client.fd(), 0) << std::strerror(errno);
    const auto reply = client.call(wire::Op::Open, StringBody("rec0"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
    EXPECT_FALSE(fs::exists(socket_)) << "the socket goes with the daemon";
    std::ifstream in(log);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("Kilnar[0]: Create"), std::string::npos) << "written to the new file";
}

// The memory the sanitizers reserve does not fit a 1 GiB address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What an unprivileged user throws at a host confined to 1 GiB: a flood of connections, each
// with as many blocking requests and as much client memory as it may send, and control
// requests whose memory regions the host would have had to fill. Returns how many of its
// connections the host served.
int Flood(const fs::path& socket) {
    constexpr int kConnections = 100;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kConnections; i++) {
        const int fd = ConnectTo(socket);
        if (fd < 0)
            continue;
        timeval limit{5, 0}; // a full socket buffer must not hold the flood up
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        clients.push_back(std::make_unique<WireClient>(fd));
    }
    int served = 0;
    for (auto& client : clients) {
        const auto opened = client->call(wire::Op::Open, StringBody("rec0"));
        if (!opened || opened->header.id == wire::kConnectionId)
            continue;
        ++served;
        uint32_t handle = 0;
        auto r = opened->reader();
        (void)r.u32(handle);
        wire::ControlRequest request;
        request.handle = handle;
        request.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
        request.outputLength = 20;
        wire::Region huge;
        huge.address = 0x7F0000000000ULL;
        huge.length = 256u << 20;
        huge.access = wire::kRegionWrite;
        request.regions = {huge};
        for (uint32_t id = 10; id < 10 + wire::kMaxInFlight; id++) {
            wire::Writer w;
            if (id % 2 == 0) {
                wire::WriteControlRequest(w, request);
                (void)client->send(wire::Op::Control, id, w.data());
            } else {
                w.u64(UINT64_MAX).u8(1);
                (void)client->send(wire::Op::Trace, id, w.data());
            }
        }
    }
    // Access 0 on the huge region: the last connection's message is malformed.
    if (!clients.empty()) {
        wire::ControlRequest request;
        wire::Region none;
        none.address = 0x7F0000000000ULL;
        none.length = 256u << 20;
        request.regions = {none};
        wire::Writer w;
        wire::WriteControlRequest(w, request);
        (void)clients.back()->send(wire::Op::Control, 9, w.data());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return served;
}

TEST_F(KilnardTest, AnUnprivilegedFloodLeavesAHostIn1GiBServingOthers) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' reserved memory does not fit 1 GiB of address space";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user and to act as it";
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << "useradd is not available";
    Daemon daemon(writeConfig("0660", user.name()), 1024 * 1024);
    ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();

    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
            _exit(1);
        const int served = Flood(socket_);
        (void)!write(report[1], &served, sizeof(served));
        // Holds its connections until the parent has looked.
        char ignored = 0;
        (void)!read(release[0], &ignored, 1);
        _exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    int served = -1;
    const bool reported = read(report[0], &served, sizeof(served)) == ssize_t(sizeof(served));
    ::close(report[0]);
    if (!reported) {
        ::close(release[1]);
        waitpid(pid, nullptr, 0);
        FAIL() << "the flooding user did not report";
    }
    EXPECT_GT(served, 0);
    EXPECT_LE(served, 16) << "one user's connections are capped";

    // Root is served meanwhile, and its device answers.
    ASSERT_TRUE(daemon.running()) << daemon.output();
    WireClient root(ConnectTo(socket_));
    ASSERT_GE(root.fd(), 0) << std::strerror(errno);
    auto reply = root.call(wire::Op::Open, StringBody("rec0"));
    ASSERT_TRUE(reply) << daemon.output();
    ASSERT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;
    uint32_t handle = 0;
    auto r = reply->reader();
    ASSERT_TRUE(r.u32(handle));
    wire::ControlRequest query;
    query.handle = handle;
    query.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
    query.outputLength = 20;
    wire::Writer w;
    wire::WriteControlRequest(w, query);
    reply = root.call(wire::Op::Control, w.data());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS)) << reply->prefix.error;

    ::close(release[1]); // the flood ends
    waitpid(pid, nullptr, 0);
    reply = root.call(wire::Op::Devices);
    ASSERT_TRUE(reply) << daemon.output();
    EXPECT_EQ(reply->prefix.status, uint32_t(STATUS_SUCCESS));
    EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

// Opens `connections` connections to `socket` and starts `follows` followed traces on each,
// all left running; how many of them the host serves (the rest it refuses for want of a
// thread). The connections stay open while `hold` is.
int FollowOnMany(const fs::path& socket, int connections, uint32_t follows,
                 std::vector<std::unique_ptr<WireClient>>& hold) {
    const auto body = [] {
        wire::Writer w;
        w.u64(UINT64_MAX).u8(1);
        return w.data();
    }();
    int served = 0;
    for (int c = 0; c < connections; c++) {
        const int fd = ConnectTo(socket);
        if (fd < 0)
            return -1;
        hold.push_back(std::make_unique<WireClient>(fd));
        for (uint32_t id = 1; id <= follows; id++)
            if (!hold.back()->send(wire::Op::Trace, id, body))
                return -1;
        for (uint32_t answered = 0; answered < follows; answered++) {
            const auto reply = hold.back()->receive();
            if (!reply || reply->header.id == wire::kConnectionId)
                return -1;
            served += reply->more() ? 1 : 0; // a follow that runs; a refusal ends at once
        }
    }
    return served;
}

// One user's 16 connections, each with as many followed traces as a connection may have in
// flight, leave request threads for another user: the shipped defaults give a user a share
// of the threads all connections share, as they give a user a share of the connections.
TEST_F(KilnardTest, OneUsersManyConnectionsLeaveRequestThreadsForAnother) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make users and to act as them";
    TestUser greedy("g");
    TestUser other("o");
    if (!greedy.made() || !other.made())
        GTEST_SKIP() << "useradd is not available";
    // The socket is open to both: its mode decides, as the users are in no common group.
    Daemon daemon(writeConfig("0666", ""));
    ASSERT_TRUE(daemon.awaitOutput("kilnard: serving")) << daemon.output();

    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(release[1]);
        if (setgroups(0, nullptr) != 0 || setgid(greedy.gid()) != 0 || setuid(greedy.uid()) != 0)
            _exit(1);
        std::vector<std::unique_ptr<WireClient>> hold;
        const int served = FollowOnMany(socket_, 16, wire::kMaxInFlight, hold);
        (void)!write(report[1], &served, sizeof(served));
        char ignored = 0;
        (void)!read(release[0], &ignored, 1); // holds its requests until the parent has looked
        _exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    int greedyServed = -1;
    const bool reported =
        read(report[0], &greedyServed, sizeof(greedyServed)) == ssize_t(sizeof(greedyServed));
    ::close(report[0]);
    // The other user's 10 follows: 2 on its connection's own threads, 8 on shared ones.
    const int otherServed = other.run([&] {
        std::vector<std::unique_ptr<WireClient>> hold;
        return FollowOnMany(socket_, 1, 10, hold);
    });
    ::close(release[1]);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(reported) << daemon.output();
    // Each connection's own 2 threads, and the user's 32 of the 128 shared ones.
    EXPECT_EQ(greedyServed, 16 * 2 + 32);
    EXPECT_EQ(otherServed, 10) << "the other user's requests found no shared thread";
    EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

} // namespace
} // namespace kilnar_test
