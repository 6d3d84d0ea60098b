// A temporary folder for a test of the kilnar CLI, and the CLI run in it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "build_locations.h"
#include "child_process.h"

namespace kilnar_test {

class CliFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kilnar-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs kilnar with these arguments, without $KILNAR_HOST unless `env` sets it.
    Outcome run(std::vector<std::string> args, EnvChanges env = {}) {
        args.insert(args.begin(), kilnar_build::kCli);
        env.try_emplace("KILNAR_HOST", std::nullopt);
        return RunToEnd(args, dir_, env);
    }

    std::filesystem::path dir_;
};

// kilnard as a process on a configuration the test writes, and the CLI against its socket.
class KilnardCliFixture : public CliFixture {
protected:
    // [host] with its root, its socket and the `host` lines, then `rest` (volumes, devices).
    void startKilnard(const std::string& host, const std::string& rest) {
        socket_ = (dir_ / "kilnard.sock").string();
        std::ofstream(dir_ / "kilnard.toml") << "[host]\nroot = \"" << (dir_ / "root").string()
                                             << "\"\nsocket = \"" << socket_ << "\"\n"
                                             << host << rest;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }
    // Whatever the test did, the host stops cleanly and its verifier finds nothing.
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
            daemon_.reset();
        }
        CliFixture::TearDown();
    }
    Outcome kilnar(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", socket_});
        return run(std::move(args));
    }

    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

// The recorder and cache drive most tests use, with a fault on writes at LBA 1000.
inline constexpr const char* kTestDevices = R"(
[[device]]
name = "rec0"
kind = "emulated-recorder"
vendor = "ACME"
product = "BURNER 9000"
medium = "dvd+r"
store = "discs/rec0.disc"
faults = [ { op = "WRITE10", lba = "1000-1000", times = 100, sense = "03/0C/00" } ]
[[device]]
name = "cache"
kind = "emulated-disk"
vendor = "DARID"
product = "DESKTOP"
)";

} // namespace kilnar_test
