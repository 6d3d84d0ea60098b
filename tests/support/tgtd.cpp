/*
 * Runs a private tgtd process and configures it through the tgtadm command line. start() checks
 * the preconditions, picks a control port and an iSCSI port, launches the daemon, polls until it
 * answers, and then creates the target, its logical unit and the access binding. Each
 * configuration request goes through admin(), which finds the right daemon by controlPort_. The
 * object owns the process, so destroying it, also on a failed start, ends the daemon and removes
 * its socket files.
 */
#include "tgtd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTgtd = "/usr/sbin/tgtd";
constexpr const char* kTgtadm = "/usr/sbin/tgtadm";

// A loopback port nobody listens on now.
int FreeLoopbackPort() {
    // The address leaves the port at 0, so the kernel picks a free one and getsockname() reads it
    // back. Closing the socket gives the port up for tgtd to bind. A failed socket() makes bind()
    // fail too, and -1 is returned.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

fs::path ControlSocket(int controlPort) {
    return fs::path("/var/run/tgtd") / ("socket." + std::to_string(controlPort));
}

} // namespace

Tgtd::Tgtd(fs::path dir, int controlPort, int port)
    : dir_(std::move(dir)), backing_(dir_ / "tgtd-disc.img"), controlPort_(controlPort),
      port_(port) {}

std::unique_ptr<Tgtd> Tgtd::start(const fs::path& dir, std::string& error) {
    if (!fs::exists(kTgtd) || !fs::exists(kTgtadm)) {
        error = "tgtd is not installed (Debian package tgt)";
        return nullptr;
    }
    if (::geteuid() != 0) {
        error = "tgtd needs root";
        return nullptr;
    }
    // tgtd takes control ports up to 32767; each has its socket under /var/run/tgtd.
    int controlPort = 1000 + ::getpid() % 30000;
    // The first choice lies in 1000..30999, so test processes running side by side tend to start
    // apart: process 41234 tries 12234. A port whose socket file exists is skipped, wrapping from
    // 32767 to 1000.
    while (fs::exists(ControlSocket(controlPort)))
        controlPort = controlPort < 32767 ? controlPort + 1 : 1000;
    const int port = FreeLoopbackPort();
    if (port < 0) {
        error = "no free loopback port";
        return nullptr;
    }
    // From here on an early return destroys this object, which stops a daemon already running.
    std::unique_ptr<Tgtd> tgtd(new Tgtd(dir, controlPort, port));
    std::ofstream(tgtd->backing_, std::ios::trunc).close(); // a blank disc
    // -f keeps tgtd in the foreground, so the child started here is the daemon itself and kill()
    // reaches it.
    tgtd->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kTgtd, "-f", "-C", std::to_string(controlPort), "--iscsi",
                                 "portal=127.0.0.1:" + std::to_string(port)},
        dir / "tgtd.err");
    if (!tgtd->process_->started()) {
        error = "cannot start tgtd";
        return nullptr;
    }
    // It takes requests once its control socket answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Requests are expected to fail while the daemon starts, so their text is dropped; its own
    // error output is reported instead.
    std::string ignored;
    while (!tgtd->admin({"--op", "show", "--mode", "target"}, ignored)) {
        if (tgtd->process_->hasEnded() || std::chrono::steady_clock::now() > deadline) {
            error = "tgtd did not come up: " + ReadFile(dir / "tgtd.err");
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!tgtd->admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", kTargetName}, error) ||
        !tgtd->admin({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b",
                      tgtd->backing_.string(), "--device-type", "cd"},
                     error) ||
        !tgtd->admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "127.0.0.1"}, error))
        return nullptr;
    return tgtd;
}

// `error` is written only when tgtadm exits with a nonzero code, so a success leaves the caller's
// text alone.
bool Tgtd::admin(const std::vector<std::string>& arguments, std::string& error) const {
    std::vector<std::string> argv = {kTgtadm, "-C", std::to_string(controlPort_), "--lld", "iscsi"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Outcome outcome = RunToEnd(argv, dir_);
    if (outcome.exitCode != 0)
        error = "tgtadm failed: " + outcome.err + outcome.out;
    return outcome.exitCode == 0;
}

bool Tgtd::offerLargeSegments(std::string& error) const {
    // One request per parameter, stopping at the first failure; those already accepted stay in
    // force.
    for (const auto& [name, value] :
         {std::pair{"MaxRecvDataSegmentLength", "262144"},
          std::pair{"MaxXmitDataSegmentLength", "262144"}, std::pair{"FirstBurstLength", "262144"},
          std::pair{"MaxBurstLength", "262144"}, std::pair{"InitialR2T", "No"},
          std::pair{"ImmediateData", "Yes"}})
        if (!admin({"--op", "update", "--mode", "target", "--tid", "1", "--name", name, "--value",
                    value},
                   error))
            return false;
    return true;
}

std::string Tgtd::url() const {
    return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + kTargetName + "/1";
}

void Tgtd::kill() {
    // Does nothing without a process or after it has ended, so a test may call this and the
    // destructor may repeat it.
    if (process_ && !process_->hasEnded()) {
        process_->signal(SIGKILL);
        (void)process_->wait();
    }
}

Tgtd::~Tgtd() {
    kill();
    // A killed daemon cannot remove its own socket files, and a leftover would make start() skip
    // this port. The error_code overloads keep a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove(ControlSocket(controlPort_), ignored);
    fs::remove(ControlSocket(controlPort_).string() + ".lock", ignored);
}

} // namespace kilnar_test
