// A temporary folder for a test of the kilnar CLI, and the CLI run in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
