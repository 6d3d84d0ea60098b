// One device-control round trip (IOCTL_CDRECORDER_QUERY_PARAMETERS) three ways, in one run:
// through a kilnard process with libkilnar, through a host embedded in this process (the
// request straight into the I/O manager), and, as the floor, a bare request and reply of the
// same sizes over a SOCK_SEQPACKET socket pair to an echoing thread.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "build_locations.h"
#include "kilnar/KilnarIoctl.h"
#include "kilnar/client.h"
#include "kilnar/protocol.h"
#include "kilnar_host/host.h"
#include "nt/system.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the daemon
// inherits the benchmark's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Both the daemon and the embedded host are configured with this text, so their figures compare
// the route to the device and not two different devices.
const char* const kDevices = "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
                             "medium = \"dvd+r\"\n";

fs::path TemporaryDirectory() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string;
    // afterwards it holds the path of the new directory.
    std::string pattern = (fs::temp_directory_path() / "kilnar-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A kilnard process on a temporary root, stopped with SIGTERM at the end.
class DaemonRig {
public:
    DaemonRig() : dir_(TemporaryDirectory()) {
        socket_ = (dir_ / "kilnard.sock").string();
        const fs::path config = dir_ / "kilnard.toml";
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before the daemon is started on it.
        std::ofstream(config) << "[host]\nroot = \"" << (dir_ / "root").string()
                              << "\"\nsocket = \"" << socket_ << "\"\n"
                              << kDevices;
        const std::string path = kilnar_build::kHost;
        const std::string configText = config.string();
        // posix_spawn takes pointers to non-const char, hence the casts. The array only borrows
        // the strings, which stay alive past the call, and a null pointer ends it.
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--config"),
                        const_cast<char*>(configText.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start kilnard");
        // Ready once it answers on its socket.
        for (int attempt = 0; attempt < 600 && !client_; ++attempt) {
            try {
                client_ = kilnar::Client::connect(socket_);
            } catch (const kilnar::Error&) {
                // A refused connection only means another try: 600 attempts with 50 ms between
                // them give the daemon about 30 seconds to come up.
                usleep(50'000);
            }
        }
        if (!client_)
            throw std::runtime_error("kilnard did not come up");
        device_ = client_->open("rec0");
    }
    // The device and the client go first, while the daemon can still answer them. Waiting for the
    // process to exit comes before deleting the directory, which holds its root, its socket and
    // its configuration.
    ~DaemonRig() {
        device_.close();
        client_.reset();
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    kilnar::Device& device() { return device_; }

private:
    fs::path dir_;
    std::string socket_;
    pid_t pid_ = -1;
    std::shared_ptr<kilnar::Client> client_;
    kilnar::Device device_;
};

// The rig is built before the loop and torn down after it, so starting the daemon and connecting
// to it stay out of the measured time.
void BM_KilnardRoundTrip(benchmark::State& state) {
    DaemonRig rig;
    for (auto _ : state) {
        RECORDER_PARAMETERS parameters{};
        if (rig.device().queryParameters(parameters) != 0)
            state.SkipWithError("request failed");
        benchmark::DoNotOptimize(parameters);
    }
    // The iteration count is divided by the elapsed time: 50,000 round trips in 2 seconds show as
    // 25,000 requests/s.
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Much of a round trip passes in the daemon's process, which this thread's CPU time would not
// show, so real time is measured.
BENCHMARK(BM_KilnardRoundTrip)->UseRealTime();

void BM_EmbeddedHostRequest(benchmark::State& state) {
    // The directory is made outside the inner block and removed after it, so the host and the
    // client scope are gone by the time its root is deleted.
    const fs::path dir = TemporaryDirectory();
    {
        kilnar_host::Host host(kilnar_host::HostConfig::parse(
            "[host]\nroot = \"" + (dir / "root").string() + "\"\n" + kDevices, "bench.toml"));
        auto space = nt::MakeSelfAddressSpace();
        nt::ClientScope client(UserMode, space.get());
        std::unique_ptr<nt::DeviceHandle> handle;
        if (nt::DeviceHandle::open("\\Device\\VeVaveru0", handle) != STATUS_SUCCESS) {
            state.SkipWithError("cannot open the recorder");
        } else {
            for (auto _ : state) {
                RECORDER_PARAMETERS parameters{};
                // The request carries no input, only a buffer for the answer, and goes to the
                // device by a direct call without a socket or a second process.
                const auto result = handle->control(IOCTL_CDRECORDER_QUERY_PARAMETERS, nullptr, 0,
                                                    &parameters, sizeof parameters);
                if (result.status != STATUS_SUCCESS)
                    state.SkipWithError("request failed");
                benchmark::DoNotOptimize(parameters);
            }
            handle->close();
        }
        // The handle is released before the host shuts down; after a failed open it is null and
        // this does nothing.
        handle.reset();
        (void)host.shutdown();
    }
    fs::remove_all(dir);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddedHostRequest)->UseRealTime();

// The same message sizes as the kilnard round trip: a control request with no input and a
// 20-byte output, and its reply.
void BM_SocketPairRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    kilnar::wire::Writer request;
    // The request and the reply are each encoded once, ahead of the loop, so the timed part is
    // only the two sends, the two receives and the switches between threads.
    kilnar::wire::WriteControlRequest(request, {1, IOCTL_CDRECORDER_QUERY_PARAMETERS, 20, {}, {}});
    const auto requestPacket =
        kilnar::wire::Frame(uint16_t(kilnar::wire::Op::Control), 1, request.data());
    kilnar::wire::Writer reply;
    kilnar::wire::WriteReplyPrefix(reply, {});
    kilnar::wire::WriteControlReply(reply, {20, std::vector<uint8_t>(20), {}});
    const auto replyPacket = kilnar::wire::Frame(
        uint16_t(kilnar::wire::Op::Control) | kilnar::wire::kReplyBit, 1, reply.data());

    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole request and gets one
    // reply. The request is not decoded; the prepared packet goes back whatever arrived. The
    // thread ends when recv returns 0 or an error.
    std::thread echo([&] {
        std::vector<uint8_t> buffer(kilnar::wire::kMaxMessageBytes);
        while (recv(fds[1], buffer.data(), buffer.size(), 0) > 0)
            send(fds[1], replyPacket.data(), replyPacket.size(), MSG_NOSIGNAL);
    });
    std::vector<uint8_t> buffer(kilnar::wire::kMaxMessageBytes);
    for (auto _ : state) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        send(fds[0], requestPacket.data(), requestPacket.size(), MSG_NOSIGNAL);
        if (recv(fds[0], buffer.data(), buffer.size(), 0) <= 0)
            state.SkipWithError("no reply");
    }
    // Shutting down this end makes the echo thread's blocked recv return 0; without it the join
    // would wait forever. The descriptors are closed only after the join, so the thread never uses
    // a closed one.
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SocketPairRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
