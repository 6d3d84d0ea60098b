// How far a job has got, as `kilnar record`, `kilnar status --watch` and `kilnar top` tell it
// against kilnard as a process: the rate and the time left are the drive's (what reached the
// disc, not what filled its buffer), the watch names blocks, share and rate, and the close is
// one line, not one every two seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "build_locations.h"
#include "cli_fixture.h"
#include "pty_child.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// The drive writes 50 kB/s of its own time at a time scale of 0.1: 500 kB/s here. Its buffer
// of 1 MiB fills at the speed of this machine's disk in the job's first fraction of a second.
constexpr double kDriveBytesPerSecond = 500'000;
constexpr size_t kBlocks = 1500; // 3 MB: six seconds at the drive's rate

class ProgressCliTest : public KilnardCliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        startKilnard("time_scale = 0.1\n",
                     "[[volume]]\nletter = \"S\"\npath = \"" + (dir_ / "vol").string() + "\"\n" +
                         "[[device]]\nname = \"slow0\"\nkind = \"emulated-recorder\"\n"
                         "medium = \"dvd+r\"\nspeed = 50000\nbuffer = 1048576\n");
        std::ofstream(image(), std::ios::binary) << std::string(kBlocks * 2048, 'r');
    }

    // The job ends and its buffers go back before the host stops.
    void TearDown() override {
        if (daemon_) {
            (void)kilnar({"abort", "slow0"});
            for (int i = 0; i < 400 && kilnar({"cache", "slow0", "free"}).exitCode != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        KilnardCliFixture::TearDown();
    }

    fs::path image() const { return dir_ / "vol" / "image.iso"; }
};

int Seconds(const std::string& clock) {
    return std::stoi(clock.substr(0, 2)) * 60 + std::stoi(clock.substr(3, 2));
}

TEST_F(ProgressCliTest, RecordShowsTheDrivesRateAndTimeLeftNotTheBufferFilling) {
    const Outcome r = kilnar({"record", "slow0", image().string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Plain lines every three seconds: "[...] N/1500 blocks  R MB/s  buffer B%  queue ...
    // 00:03 ETA 00:03".
    const std::regex line(R"(\] (\d+)/1500 blocks  ([0-9.-]+) MB/s  buffer \S+  queue \S+  )"
                          R"((\d\d:\d\d) ETA (\d\d:\d\d))");
    int checked = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const int elapsed = Seconds(m[3]);
        if (elapsed < 2 || std::stoul(m[1]) >= kBlocks)
            continue;
        ++checked;
        // Sent by now: the buffer's 1 MiB beside what reached the disc; the old figure (sent
        // over time) is half as much again above the drive's rate.
        EXPECT_LT(std::stod(m[2]) * 1e6, kDriveBytesPerSecond * 1.25) << m[0];
        EXPECT_GT(std::stod(m[2]) * 1e6, kDriveBytesPerSecond * 0.75) << m[0];
        // Time left at the drive's rate, of what has not reached the disc.
        const double left =
            (kBlocks * 2048.0 - kDriveBytesPerSecond * elapsed) / kDriveBytesPerSecond;
        EXPECT_GE(Seconds(m[4]), left - 1.5) << m[0];
        EXPECT_LE(Seconds(m[4]), left + 1.5) << m[0];
    }
    EXPECT_GE(checked, 1) << r.out;
    // The close is one line while it works and one at its end.
    const auto count = [&r](const std::string& text) {
        size_t n = 0;
        for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("CLOSE SESSION (finalize): the drive is still working"), 1u) << r.err;
    EXPECT_EQ(count("CLOSE SESSION (finalize): done after "), 1u) << r.err;
}

// The tower's rows tell the same rate: the drive's, not the buffer's filling.
TEST_F(ProgressCliTest, TheTowersRowsShowTheDrivesRate) {
    const Outcome r = kilnar({"tower", image().string(), "slow0"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::regex row(
        R"(slow0 +recording +\[[#.]+\] (\d+)/1500  (\d+\.\d) MB/s .* ETA (\d\d:\d\d))");
    int checked = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), row);
         it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (std::stoul(m[1]) == 0 || std::stod(m[2]) == 0)
            continue; // before a rate is measured
        ++checked;
        EXPECT_LT(std::stod(m[2]) * 1e6, kDriveBytesPerSecond * 1.25) << m[0];
        EXPECT_GT(std::stod(m[2]) * 1e6, kDriveBytesPerSecond * 0.75) << m[0];
    }
    EXPECT_GE(checked, 1) << r.out;
}

// A job another command started: `status --watch` shows its blocks of the whole, its share and
// the rate, and `top` its bar and time left, from the job's burn record.
TEST_F(ProgressCliTest, WatchAndTopShowBlocksShareRateAndTimeLeft) {
    // Some 30 s at the drive's rate: the job runs while the views look at it.
    const fs::path longer = dir_ / "vol" / "longer.iso";
    std::ofstream(longer, std::ios::binary) << std::string(7500 * 2048, 'l');
    const Outcome started = kilnar({"record", "slow0", longer.string(), "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

    ChildProcess watch({kilnar_build::kCli, "--host", socket_, "status", "slow0", "--watch"},
                       dir_ / "watch.err");
    ASSERT_TRUE(watch.started());
    const std::regex watched(R"(slow0: recording, \d+ of 7500 blocks \(\d+%\), )"
                             R"((\d+\.\d) MB/s onto the disc, queue \d+/\d+, ETA \d\d:\d\d)");
    bool rated = false;
    for (int lines = 0; lines < 6 && !rated; ++lines) {
        const auto next = watch.readLine();
        ASSERT_TRUE(next) << ReadFile(dir_ / "watch.err");
        std::smatch m;
        if (std::regex_search(*next, m, watched))
            rated = std::stod(m[1]) * 1e6 < kDriveBytesPerSecond * 1.25;
        else
            EXPECT_NE(next->find("slow0: recording, "), std::string::npos) << *next;
    }
    EXPECT_TRUE(rated) << "no line with the drive's rate";
    watch.signal(SIGINT);
    (void)watch.wait();

    ChildProcess json(
        {kilnar_build::kCli, "--host", socket_, "status", "slow0", "--watch", "--json"},
        dir_ / "json.err");
    ASSERT_TRUE(json.started());
    const auto object = json.readLine();
    ASSERT_TRUE(object) << ReadFile(dir_ / "json.err");
    const auto first = nlohmann::json::parse(*object, nullptr, false);
    EXPECT_EQ(first.value("recordingStatus", ""), "RECSTAT_IN_PROCESS") << *object;
    EXPECT_EQ(first["progress"].value("totalBlocks", 0u), 7500u) << *object;
    json.signal(SIGINT);
    (void)json.wait();

    PtyChild top({kilnar_build::kCli, "--host", socket_, "top"});
    ASSERT_TRUE(top.started());
    EXPECT_TRUE(top.readUntil([](const std::string& s) {
        return std::regex_search(s, std::regex(R"(slow0 +in process +\[[#.]+\] \d+/7500 .* ETA )"
                                               R"(\d\d:\d\d)"));
    })) << top.screen();
    top.type("q");
    EXPECT_EQ(top.wait(), 0) << top.screen();
}

} // namespace
} // namespace kilnar_test
