// `kilnar top` against a running kilnard: a job another command started shows up, `q` quits,
// and the terminal gets its own settings back however the view ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "build_locations.h"
#include "cli_fixture.h"
#include "pty_child.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

class TopCliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        socket_ = (dir_ / "kilnard.sock").string();
        // A recorder of 100 kB/s at a time scale of 0.1: the job below burns for seconds.
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\ntime_scale = 0.1\n[[volume]]\nletter = \"S\"\npath = \""
            << (dir_ / "vol").string() << "\"\n"
            << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
               "speed = 100000\n"
            << "[[device]]\nname = \"idle\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n";
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }

    void TearDown() override {
        if (daemon_) {
            // The job ends and its buffers go back before the host stops.
            (void)remote({"abort", "rec0"});
            for (int i = 0; i < 200 && remote({"cache", "rec0", "free"}).exitCode != 0; ++i)
                usleep(50'000);
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
            daemon_.reset();
        }
        CliFixture::TearDown();
    }

    Outcome remote(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", socket_});
        return run(std::move(args));
    }

    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(TopCliTest, ShowsAJobAnotherCommandStartedAndQuitsOnAKey) {
    const fs::path source = dir_ / "vol" / "image.iso";
    // Some 400 s of burning: the job runs as long as the test looks at it.
    std::ofstream(source, std::ios::binary) << std::string(20000 * 2048, 'k');
    const Outcome started = remote({"record", "rec0", source.string(), "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

    // The key that ends the view: q, or Ctrl-C.
    for (const std::string key : {"q", "\x03"}) {
        SCOPED_TRACE(key == "q" ? "q" : "Ctrl-C");
        PtyChild top({kilnar_build::kCli, "--host", socket_, "top"});
        ASSERT_TRUE(top.started());
        // A frame arrives in pieces: wait for both recorders' rows.
        ASSERT_TRUE(top.readUntil([](const std::string& s) {
            return std::regex_search(s, std::regex("rec0 +in process +\\[[#.]+\\] \\d+/20000 "
                                                   "+\\d+\\.\\d MB/s +queue \\d+/\\d+")) &&
                   std::regex_search(s, std::regex("idle +idle"));
        })) << top.screen();
        EXPECT_NE(top.screen().find("drive 100 kB/s"), std::string::npos) << top.screen();
        // Keys one by one, not echoed, while the view runs.
        EXPECT_EQ(top.localModes() & (ICANON | ECHO), 0u);
        top.type(key);
        EXPECT_EQ(top.wait(), 0) << top.screen();
        // A new terminal's lines and echo, as the view found them.
        EXPECT_EQ(top.localModes() & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    }
}

// The status record leaves out a job's last packet; a completed job's row shows every block it
// wrote, as its burn record counts them: 100 blocks are a packet of 64 and one of 36.
TEST_F(TopCliTest, AJobThatCompletedShowsEveryBlockItWrote) {
    const fs::path source = dir_ / "vol" / "short.iso";
    std::ofstream(source, std::ios::binary) << std::string(100 * 2048, 's');
    const Outcome recorded = remote({"record", "idle", source.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    PtyChild top({kilnar_build::kCli, "--host", socket_, "top"});
    ASSERT_TRUE(top.started());
    EXPECT_TRUE(top.readUntil(
        [](const std::string& s) {
            return std::regex_search(s, std::regex("idle +complete +100 blocks"));
        },
        std::chrono::seconds(20)))
        << top.screen();
    top.type("q");
    EXPECT_EQ(top.wait(), 0) << top.screen();
}

} // namespace
} // namespace kilnar_test
