// kilnard with many client processes at once: every request answered, every answer right, and
// a client that sends garbage or a bad pointer hurts nobody but itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stop_token>
#include <thread>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"
#include "kilnar/protocol.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStatusAccessViolation = 0xC0000005;

class KilnardClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        socket_ = (dir_ / "kilnard.sock").string();
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\ntime_scale = 0.001\n"
               "[[device]]\nname = \"rec0\"\n"
               "kind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n";
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }

    void TearDown() override {
        if (daemon_) {
            // Whatever the clients did, the host stops cleanly and its verifier finds nothing.
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
        }
        fs::remove_all(dir_);
    }

    // What one client does many times: the parameters, and an INQUIRY through the pass-through,
    // each checked against what a first client saw. Exit code 0 when every answer was right.
    int Hammer(int requests, const RECORDER_PARAMETERS& expected) const {
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("rec0");
        for (int i = 0; i < requests; ++i) {
            if (i % 2 == 0) {
                RECORDER_PARAMETERS parameters{};
                if (recorder.queryParameters(parameters) != 0 ||
                    std::memcmp(&parameters, &expected, sizeof parameters) != 0)
                    return 1;
            } else {
                const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
                std::vector<uint8_t> data(36);
                const kilnar::ScsiResult result = recorder.scsi(inquiry, data, false);
                if (!result.good() || std::memcmp(&data[8], "KILNAR", 6) != 0)
                    return 2;
            }
        }
        return recorder.close() == 0 ? 0 : 4;
    }

    RECORDER_PARAMETERS Parameters() const {
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("rec0");
        RECORDER_PARAMETERS parameters{};
        EXPECT_EQ(recorder.queryParameters(parameters), 0u);
        return parameters;
    }

    fs::path dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(KilnardClientsTest, EightClientsOfAThousandRequestsEachLoseNothing) {
    const RECORDER_PARAMETERS expected = Parameters();
    ASSERT_NE(expected.MaximumTransferLength, 0u);
    std::vector<pid_t> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(Fork([&] { return Hammer(1000, expected); }));
    for (pid_t pid : clients)
        EXPECT_EQ(ExitCode(pid), 0) << "a client saw a wrong or missing answer";
}

// A raw connection that sends one packet and reports whether the host hung up on it.
bool HostHangsUpAfter(const std::string& socketPath, const std::vector<uint8_t>& packet) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    char byte = 0;
    const bool hungUp = recv(fd, &byte, 1, 0) == 0;
    close(fd);
    return hungUp;
}

TEST_F(KilnardClientsTest, GarbageFromOneClientClosesOnlyItsConnection) {
    const RECORDER_PARAMETERS expected = Parameters();
    std::vector<pid_t> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(Fork([&] { return Hammer(400, expected); }));

    std::mt19937 random(20261215);
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> packet(random() % 64);
        for (auto& byte : packet)
            byte = uint8_t(random());
        if (i % 3 == 1 && packet.size() >= kilnar::wire::kHeaderBytes) {
            // A good header before random fields: malformed further in.
            const auto header =
                kilnar::wire::Frame(uint16_t(kilnar::wire::Op::Control), 7,
                                    std::span(packet).subspan(kilnar::wire::kHeaderBytes));
            packet = header;
        }
        if (i % 3 == 2)
            packet.assign(kilnar::wire::kMaxMessageBytes + 1, 0x5A); // oversized
        EXPECT_TRUE(HostHangsUpAfter(socket_, packet)) << "packet " << i;
    }

    for (pid_t pid : clients)
        EXPECT_EQ(ExitCode(pid), 0) << "a well-behaved client was hurt";
    // The host still serves new clients.
    const RECORDER_PARAMETERS after = Parameters();
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
}

TEST_F(KilnardClientsTest, APassThroughWithABadDataPointerGetsTheExceptionStatus) {
    const pid_t pid = Fork([&] {
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("0");
        // A READ(10) whose data buffer is memory the request does not carry: the host has
        // nothing there for the driver to reach.
        SCSI_OPERATION_REQUEST request{};
        const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        std::memcpy(request.cdb, read10, sizeof read10);
        request.cdbLength = 10;
        request.timeOut = 30;
        request.dataLength = 2048;
        static uint8_t elsewhere[2048];
        const uint64_t address = reinterpret_cast<uintptr_t>(elsewhere);
        request.dataBuffer = uint32_t(address);
        request.dataBufferHigh = uint32_t(address >> 32);
        request.senseLength = 18;
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request);
        const kilnar::ControlResult result =
            recorder.control(IOCTL_CDRECORDER_EXEC_SCSI_OPERATION, bytes, sizeof request);
        if (result.status != kStatusAccessViolation) {
            fprintf(stderr, "status 0x%08X\n", result.status);
            return 1;
        }
        // The same handle goes on working.
        RECORDER_PARAMETERS parameters{};
        return recorder.queryParameters(parameters) == 0 ? 0 : 2;
    });
    EXPECT_EQ(ExitCode(pid), 0);
}

// A lock request that waits for its holder, stopped by its caller: the host cancels it in the
// driver, it answers cancelled, and the lock stays with the holder until it lets go.
TEST_F(KilnardClientsTest, AStoppedLockWaitEndsCancelledInTheDriver) {
    auto client = kilnar::Client::connect(socket_);
    kilnar::Device holder = client->open("rec0");
    kilnar::Device waiter = client->open("rec0");
    ASSERT_EQ(holder.createCacheDrive('q', 0x0001), 0u);
    ASSERT_EQ(holder.initCacheLock('q'), 0u); // binds the device both handles open
    ASSERT_EQ(holder.lockCacheDrive(), 0u);

    std::stop_source stop;
    std::atomic<uint32_t> waited{0};
    std::atomic<bool> ended{false};
    std::thread locker([&] {
        waited = waiter.lockCacheDrive(stop.get_token());
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool waitedForHolder = !ended.load();
    stop.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool cancelled = ended.load();
    if (!cancelled)
        (void)holder.unlockCacheDrive(); // lets the stuck request go, so that the test can end
    locker.join();
    EXPECT_TRUE(waitedForHolder) << "the lock did not wait for its holder";
    ASSERT_TRUE(cancelled) << "the stopped request did not end";
    EXPECT_EQ(waited.load(), 0xC0000120u) << kilnar::StatusName(waited.load());

    // The cancelled request took nothing: the holder lets go and the waiter locks at once.
    EXPECT_EQ(holder.unlockCacheDrive(), 0u);
    EXPECT_EQ(waiter.lockCacheDrive(), 0u);
    EXPECT_EQ(waiter.unlockCacheDrive(), 0u);
}

} // namespace
} // namespace kilnar_test
