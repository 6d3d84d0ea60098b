// kilnard's word to its service manager and to a monitoring system, piece by piece: the health
// check that feeds the watchdog goes hungry while the socket does not answer, and the metrics'
// text keeps to the format whatever the recorders are named.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "health_watch.h"
#include "metrics_text.h"
#include "self_check.h"
#include "service_manager.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
namespace service = kilnar_host::service;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-service-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        for (const int fd : fds_)
            ::close(fd);
        fs::remove_all(dir_);
    }
    // A socket of `type` bound at `name` in the test's folder.
    int bound(int type, const std::string& name) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (dir_ / name).c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        fds_.push_back(fd);
        return fd;
    }
    static std::string Receive(int fd, std::chrono::milliseconds wait) {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, int(wait.count())) <= 0)
            return "";
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, size_t(got)) : "";
    }

    fs::path dir_;
    std::vector<int> fds_;
};

// A socket that takes connections into its backlog but never serves them: the check fails in
// its time, and no keep-alive goes out while it does; the status line says why.
TEST_F(ServiceTest, AHostThatDoesNotAnswerGetsNoKeepAlive) {
    const int notify = bound(SOCK_DGRAM, "notify.sock");
    const int deaf = bound(SOCK_SEQPACKET, "deaf.sock");
    ASSERT_EQ(::listen(deaf, 8), 0);
    EXPECT_NE(service::SocketAnswers(dir_ / "deaf.sock", 100ms), "");
    EXPECT_NE(service::SocketAnswers(dir_ / "missing.sock", 100ms), "");

    setenv("NOTIFY_SOCKET", (dir_ / "notify.sock").c_str(), 1);
    setenv("WATCHDOG_USEC", "300000", 1);
    const service::ServiceManager manager;
    ASSERT_TRUE(manager.watchdogInterval().has_value());
    EXPECT_EQ(service::HealthWatch::PeriodFor(manager), 100ms);
    {
        const service::HealthWatch watch(manager, dir_ / "deaf.sock", [] { return "fine"; });
        const std::string status = Receive(notify, 5s);
        EXPECT_EQ(status.rfind("STATUS=the health check fails: no reply within 100 ms", 0), 0u)
            << status;
        // A few more periods: failures, never a keep-alive.
        for (auto end = std::chrono::steady_clock::now() + 600ms;
             std::chrono::steady_clock::now() < end;) {
            const std::string message = Receive(notify, 50ms);
            EXPECT_EQ(message.find("WATCHDOG=1"), std::string::npos) << message;
        }
    }
}

// Names that need escaping in a label, every family with its HELP and TYPE, and promtool's
// lint finds nothing.
TEST_F(ServiceTest, MetricsTextKeepsToTheFormatWhateverTheNames) {
    service::MetricsFigures figures;
    figures.recorders = {"rec0", "say \"hi\"", "back\\slash", "line\nend"};
    kilnar_host::Activity::Recorder counts;
    counts.recorded = 3;
    counts.failed = 1;
    counts.verified = 2;
    counts.underruns = 4;
    counts.bytesWritten = 2'000'000'000;
    counts.lastLowestBufferFill = 37;
    figures.activity.recorders["rec0"] = counts;
    figures.activity.running.push_back({"say \"hi\"", 10, 100});
    figures.cpuSeconds = 3.0;
    const std::string text = service::MetricsText(figures);

    for (const std::string line :
         {"kilnar_discs_recorded_total{recorder=\"rec0\"} 3\n",
          "kilnar_discs_recorded_total{recorder=\"say \\\"hi\\\"\"} 0\n",
          "kilnar_discs_recorded_total{recorder=\"back\\\\slash\"} 0\n",
          "kilnar_discs_recorded_total{recorder=\"line\\nend\"} 0\n",
          "kilnar_discs_failed_total{recorder=\"rec0\"} 1\n",
          "kilnar_discs_verified_total{recorder=\"rec0\"} 2\n",
          "kilnar_underruns_total{recorder=\"rec0\"} 4\n",
          "kilnar_last_job_lowest_drive_buffer_fill_ratio{recorder=\"rec0\"} 0.37\n",
          "kilnar_recording_jobs 1\n", "process_cpu_seconds_total 3\n",
          "kilnard_cpu_seconds_per_gigabyte 1.5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    std::ofstream(dir_ / "metrics.txt") << text;
    const Outcome promtool = RunToEnd(
        {"/bin/sh", "-c", "promtool check metrics < " + (dir_ / "metrics.txt").string()}, dir_);
    EXPECT_EQ(promtool.exitCode, 0) << promtool.out << promtool.err;
    EXPECT_EQ(promtool.out + promtool.err, "") << text;
}

} // namespace
} // namespace kilnar_test
