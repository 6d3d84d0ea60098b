// The tower's admission check at BD speeds: four BD-R recorders asked for 12x (53,940 kB/s
// each) want more of the image's cache drive than it reads, and the check says so with the
// BD figures before any job starts. The host runs in real time, so that the cache drive's
// timed read measures what it delivers rather than the round trips around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

class TowerBdCliTest : public CliFixture {};

TEST_F(TowerBdCliTest, FourBdRecordersAt12xAreWeighedAgainstTheCacheDrive) {
    const fs::path dir = dir_;
    fs::create_directories(dir / "vol");
    const fs::path cfg = dir / "tower.toml";
    {
        std::ofstream out(cfg);
        out << "[host]\nroot = \"" << (dir / "root").string()
            << "\"\ntime_scale = 1\n[[volume]]\nletter = \"S\"\npath = \"" << (dir / "vol").string()
            << "\"\n";
        for (int i = 0; i < 4; ++i)
            out << "[[device]]\nname = \"bd" << i
                << "\"\nkind = \"emulated-recorder\"\nmedium = \"bd-r\"\n";
        // 100 MB/s: one recorder at 12x, not four.
        out << "[[device]]\nname = \"cache\"\nkind = \"emulated-disk\"\nread_rate = 100000000\n";
    }
    std::vector<char> bytes(64 * 2048, 'b');
    std::ofstream(dir / "vol" / "image.iso", std::ios::binary)
        .write(bytes.data(), std::streamsize(bytes.size()));
    const auto tower = [&](const std::string& speed) {
        return run({"--embedded", cfg.string(), "tower", (dir / "vol" / "image.iso").string(),
                    "bd0", "bd1", "bd2", "bd3", "--cache-drive", "cache", "--speed", speed,
                    "--buffers", "8"});
    };
    const Outcome refused = tower("12x");
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the source cannot keep up: 4 recorders write 215760 kB/s together"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("bd0 53940 kB/s"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("recording"), std::string::npos) << "no job started";
}

} // namespace
} // namespace kilnar_test
