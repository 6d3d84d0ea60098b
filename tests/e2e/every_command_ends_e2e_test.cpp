// No user holds a recorder, or the host, hostage with a command that never ends: kilnard as a
// process, users made with useradd in its socket's group, the CLI as they type it. A user's
// slowest write speed still lets another user's INQUIRY through; a command stuck for its
// client's time-out (on a drive its administrator made that slow) and a client that reads no
// replies do not hold up SIGTERM; and a setting that stays with the drive for every later user
// is not a plain user's to change under another user.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"
#include "kilnar/protocol.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The CDBs the users send, in hex as `kilnar scsi` takes them.
constexpr const char* kInquiry = "120000002400";
constexpr const char* kSynchronizeCache = "35000000000000000000";
constexpr const char* kSetStreaming = "B6000000000000000000"
                                      "1C00";
constexpr const char* kSetCdSpeed1x = "BB00FFFF00B0000000000000";
// WRITE(10) of 32 blocks (64 KiB) at the CD's first block, -150, and right after it.
constexpr const char* kFirstWrite = "2A00FFFFFF6A00002000";
constexpr const char* kSecondWrite = "2A00FFFFFF8A00002000";

// In a forked child: the victim, whose own group is all the groups it has.
bool BecomeTheVictim(const TestUser& victim) {
    const gid_t group = victim.gid();
    return setgroups(1, &group) == 0 && setgid(group) == 0 && setuid(victim.uid()) == 0;
}

// What a CLI run gave, if it ended within its limit.
struct CliRun {
    bool ended = false;
    int exitCode = -1;
    std::string out;
    Clock::duration took{};
};

class EveryCommandEndsE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make users and to act as them";
        // The socket's group is the victim's own, which the attacker joins.
        victim_ = std::make_unique<TestUser>("v");
        if (victim_->made())
            attacker_ = std::make_unique<TestUser>("a", std::vector<std::string>{victim_->name()});
        if (!victim_->made() || !attacker_->made())
            GTEST_SKIP() << "useradd is not available";
        std::string pattern = (fs::temp_directory_path() / "kilnar-ends-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755)); // the users reach the socket and their files
        socket_ = (dir_ / "kilnard.sock").string();
        // A performance descriptor of 1 kB written per 1,000,000 ms: one byte a second.
        std::vector<uint8_t> descriptor(28, 0);
        const auto put = [&](size_t at, uint32_t v) {
            for (size_t i = 0; i < 4; ++i)
                descriptor[at + i] = uint8_t(v >> (24 - 8 * i));
        };
        put(8, 0x7FFFFFFF);
        put(12, 1);
        put(16, 1'000'000);
        put(20, 1);
        put(24, 1'000'000);
        writeFile("slowest.bin", descriptor);
        writeFile("blocks.bin", std::vector<uint8_t>(64 * 1024, 0x5A));
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGKILL);
            (void)daemon_->wait();
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

    void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        fs::permissions(dir_ / name, fs::perms(0644));
    }

    // kilnard with rec0 (`recorderKeys` in its table) at `timeScale`, its socket the group's,
    // drive S: the test's folder.
    void startHost(double timeScale, const std::string& recorderKeys = "") {
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\nsocket_group = \"" << victim_->name() << "\"\ntime_scale = " << timeScale
            << "\n[[volume]]\nletter = \"S\"\npath = \"" << dir_.string() << "\"\n"
            << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"cd-r\"\n"
            << recorderKeys;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }

    // `kilnar scsi rec0 CDB ARGS...` as `user`, waited for at most `limit`.
    std::unique_ptr<ChildProcess> startScsi(const TestUser& user, const std::string& cdb,
                                            std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {
            kilnar_build::kCli, "--host", socket_, "scsi", "rec0", cdb};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(user.command(argv),
                                              dir_ / ("cli-" + std::to_string(++runs_)));
    }
    static CliRun finish(ChildProcess& child, Clock::time_point started, Clock::duration limit) {
        CliRun run;
        while (!(run.ended = child.hasEnded()) && Clock::now() - started < limit)
            std::this_thread::sleep_for(5ms);
        run.took = Clock::now() - started;
        if (!run.ended)
            child.signal(SIGKILL);
        run.exitCode = child.wait();
        while (const auto line = child.readLine())
            run.out += *line + "\n";
        return run;
    }
    CliRun scsi(const TestUser& user, const std::string& cdb, std::vector<std::string> args = {},
                Clock::duration limit = 30s) {
        const auto started = Clock::now();
        auto child = startScsi(user, cdb, std::move(args));
        return finish(*child, started, limit);
    }

    // SIGTERM, then the host must be gone within `limit`, clean: exit 0, no verifier finding.
    void expectPromptCleanStop(Clock::duration limit = 10s) {
        const auto signalled = Clock::now();
        daemon_->signal(SIGTERM);
        bool ended = false;
        while (!(ended = daemon_->hasEnded()) && Clock::now() - signalled < limit)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ended) << "kilnard still ran "
                           << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                           << " s after SIGTERM";
        if (!ended)
            daemon_->signal(SIGKILL);
        const int code = daemon_->wait();
        daemon_.reset();
        const std::string err = ReadFile(dir_ / "kilnard.err");
        if (ended) {
            EXPECT_EQ(code, 0) << err;
        }
        EXPECT_EQ(err.find("verifier"), std::string::npos) << err;
    }

    std::unique_ptr<TestUser> victim_, attacker_;
    fs::path dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
    int runs_ = 0;
};

class SlowestStreamingTest : public EveryCommandEndsE2eTest,
                             public ::testing::WithParamInterface<double> {};

// The attack as a plain device user makes it: SET STREAMING at one byte a second, two 64 KiB
// WRITEs, then a flush. The drive writes no slower than 1x, so the flush ends in well under a
// second of the drive's time, and the other user's INQUIRY, queued behind it, is answered
// within its time-out; SIGTERM then stops the host at once. At a small time scale the flush's
// wait would have outlasted the verifier's 24 hours: it reports nothing.
TEST_P(SlowestStreamingTest, AnotherUsersInquiryIsAnsweredAndTheHostStops) {
    const double timeScale = GetParam();
    ASSERT_NO_FATAL_FAILURE(startHost(timeScale));
    const std::string data = (dir_ / "blocks.bin").string();
    CliRun run = scsi(*attacker_, kSetStreaming, {"--write", (dir_ / "slowest.bin").string()});
    ASSERT_TRUE(run.ended && run.exitCode == 0) << run.out;
    for (const char* write : {kFirstWrite, kSecondWrite}) {
        run = scsi(*attacker_, write, {"--write", data});
        ASSERT_TRUE(run.ended && run.exitCode == 0) << run.out;
    }
    const auto flushStarted = Clock::now();
    auto flush = startScsi(*attacker_, kSynchronizeCache, {"--timeout", "65535"});
    std::this_thread::sleep_for(100ms); // the flush reaches the drive first

    // The INQUIRY has the CLI's own time-out, 30 s of the host's time.
    const Clock::duration within = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(30s * timeScale), 10s);
    run = scsi(*victim_, kInquiry, {"--read", "36"}, within);
    EXPECT_TRUE(run.ended) << "the INQUIRY had no answer within its time-out";
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("srb status 0x01"), std::string::npos) << run.out;

    run = finish(*flush, flushStarted, 60s);
    EXPECT_TRUE(run.ended) << "the flush did not end";
    EXPECT_EQ(run.exitCode, 0) << run.out;
    expectPromptCleanStop();
}

INSTANTIATE_TEST_SUITE_P(TimeScales, SlowestStreamingTest, ::testing::Values(1.0, 0.001),
                         [](const auto& info) {
                             return info.param == 1.0 ? std::string("RealTime")
                                                      : std::string("Fast");
                         });

// A drive its administrator made this slow (10 bytes a second) holds a user's flush for its
// whole time-out, which the user set at 65535 s; another client sends requests and reads none
// of the replies. SIGTERM still stops the host at once: the stop aborts the command.
TEST_F(EveryCommandEndsE2eTest, AStuckCommandAndADeafClientDoNotHoldUpTheStop) {
    ASSERT_NO_FATAL_FAILURE(startHost(1.0, "speed = 10\n"));
    // The deaf client, forked before the test has threads of its own.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string socket = socket_;
    const pid_t deaf = Fork([&] {
        if (!BecomeTheVictim(*victim_))
            return 1;
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return 2;
        for (uint32_t id = 1; id <= 200; ++id) {
            const auto packet = kilnar::wire::Frame(uint16_t(kilnar::wire::Op::Devices), id, {});
            if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                break;
        }
        (void)!::write(ready[1], "d", 1);
        pause(); // until the test kills it
        return 0;
    });
    // Killed on every way out of the test.
    const std::unique_ptr<void, std::function<void(void*)>> reaped(this, [deaf](void*) {
        ::kill(deaf, SIGKILL);
        (void)ExitCode(deaf);
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    CliRun run = scsi(*attacker_, kFirstWrite, {"--write", (dir_ / "blocks.bin").string()});
    ASSERT_TRUE(run.ended && run.exitCode == 0) << run.out;
    const auto flushStarted = Clock::now();
    auto flush = startScsi(*attacker_, kSynchronizeCache, {"--timeout", "65535"});
    std::this_thread::sleep_for(300ms); // into the drive's hour-long drain

    expectPromptCleanStop();
    run = finish(*flush, flushStarted, 10s);
    EXPECT_TRUE(run.ended);
    EXPECT_NE(run.exitCode, 0) << "the flush cannot have succeeded: " << run.out;
}

// SET STREAMING, SET CD SPEED and MODE SELECT stay with the drive for whoever uses it next: a
// plain user sends them while alone on it, not while another user has it open; root always
// may, and commands that change nothing for others go through either way.
TEST_F(EveryCommandEndsE2eTest, DriveWideSettingsAreRefusedWhileAnotherUserHasTheDriveOpen) {
    ASSERT_NO_FATAL_FAILURE(startHost(0.001));
    const std::string slowest = (dir_ / "slowest.bin").string();
    EXPECT_EQ(scsi(*attacker_, kSetCdSpeed1x).exitCode, 0) << "alone on the drive";

    // The victim keeps rec0 open in a process of their own until told to close it.
    int opened[2], release[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string socket = socket_;
    const pid_t holder = Fork([&] {
        if (!BecomeTheVictim(*victim_))
            return 1;
        auto client = kilnar::Client::connect(socket);
        kilnar::Device device = client->open("rec0");
        (void)!::write(opened[1], "o", 1);
        char byte = 0;
        (void)!::read(release[0], &byte, 1);
        return device.close() == 0 ? 0 : 2;
    });
    char byte = 0;
    ASSERT_EQ(::read(opened[0], &byte, 1), 1);

    struct Case {
        const char* name;
        std::string cdb;
        std::vector<std::string> args;
    };
    const std::vector<Case> refused = {
        {"SET STREAMING", kSetStreaming, {"--write", slowest}},
        {"SET CD SPEED", kSetCdSpeed1x, {}},
        {"MODE SELECT(10)", "55100000000000000000", {}},
    };
    for (const Case& c : refused) {
        const CliRun run = scsi(*attacker_, c.cdb, c.args);
        EXPECT_NE(run.exitCode, 0) << c.name << ": " << run.out;
        EXPECT_NE(run.out.find("STATUS_ACCESS_DENIED"), std::string::npos) << c.name << run.out;
    }
    const CliRun inquiry = scsi(*attacker_, kInquiry, {"--read", "36"});
    EXPECT_EQ(inquiry.exitCode, 0) << "an INQUIRY changes nothing for others: " << inquiry.out;
    // Root, an administrator, may.
    const Outcome root =
        RunToEnd({kilnar_build::kCli, "--host", socket_, "scsi", "rec0", kSetCdSpeed1x}, dir_);
    EXPECT_EQ(root.exitCode, 0) << root.out << root.err;

    (void)!::write(release[1], "c", 1);
    EXPECT_EQ(ExitCode(holder), 0);
    for (int fd : {opened[0], opened[1], release[0], release[1]})
        ::close(fd);
    EXPECT_EQ(scsi(*attacker_, kSetCdSpeed1x).exitCode, 0) << "alone on the drive again";
    expectPromptCleanStop();
}

// A job goes on after its starter's client is gone; while it records, the drive's settings
// are still not another plain user's to change.
TEST_F(EveryCommandEndsE2eTest, DriveWideSettingsAreRefusedWhileAnotherUsersJobRecords) {
    // 4 MiB take 24 s; a buffer of 256 KiB, burnt in 1.5 s after the abort.
    ASSERT_NO_FATAL_FAILURE(startHost(1.0, "speed = \"1x\"\nbuffer = 262144\n"));
    writeFile("image.iso", std::vector<uint8_t>(2048 * 2048, 0x6B));
    const Outcome started =
        RunToEnd(victim_->command({kilnar_build::kCli, "--host", socket_, "record", "rec0",
                                   (dir_ / "image.iso").string(), "--no-wait", "--buffers", "16"}),
                 dir_);
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

    const CliRun refused = scsi(*attacker_, kSetCdSpeed1x);
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_NE(refused.out.find("STATUS_ACCESS_DENIED"), std::string::npos) << refused.out;
    EXPECT_EQ(scsi(*attacker_, kInquiry, {"--read", "36"}).exitCode, 0);
    // The starter may change their own job's drive.
    EXPECT_EQ(scsi(*victim_, kSetCdSpeed1x).exitCode, 0);

    const Outcome aborted =
        RunToEnd({kilnar_build::kCli, "--host", socket_, "abort", "rec0"}, dir_);
    EXPECT_EQ(aborted.exitCode, 0) << aborted.out << aborted.err;
    // The stop waits for the writer's last flush of what the drive holds.
    expectPromptCleanStop(30s);
}

} // namespace
} // namespace kilnar_test
