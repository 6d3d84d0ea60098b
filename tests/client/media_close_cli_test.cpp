// `kilnar record` on the write-once media the emulated recorder holds beyond CD-R and
// single-layer DVD±R: the room before the job comes from the drive's own answers (its unit of
// recording among them), and the recording ends as the medium needs, finalized, or left
// appendable where the drive allows it, said as the drive reports it.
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
using nlohmann::json;

class MediaCloseCliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        std::ofstream config(dir_ / "host.toml");
        config << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
               << "[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "vol").string() << "\"\n";
        for (const char* medium : {"cd-rw", "dvd-rw", "dvd+r-dl", "dvd-r-dl", "bd-r"})
            config << "[[device]]\nname = \"" << medium << "\"\nkind = \"emulated-recorder\"\n"
                   << "medium = \"" << medium << "\"\nstore = \"discs/" << medium << ".disc\"\n";
    }

    Outcome embedded(std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", (dir_ / "host.toml").string()});
        return run(std::move(args));
    }

    fs::path image(const std::string& name, size_t blocks) {
        const fs::path path = dir_ / "vol" / name;
        std::ofstream(path, std::ios::binary) << std::string(blocks * 2048, 'm');
        return path;
    }

    std::string status(const std::string& device) {
        const Outcome info = embedded({"info", device, "--json"});
        return json::parse(info.out, nullptr, false)["disc"].value("status", "none");
    }
};

TEST_F(MediaCloseCliTest, EachWriteOnceMediumClosesAsTheDriveAllows) {
    const struct {
        const char* device;
        uint32_t unit;   // the blocks the medium records as one, as the drive reports it
        bool appendable; // whether the drive leaves a session open when --multi asks
    } cases[] = {
        {"cd-rw", 1, true},      {"dvd-rw", 16, true}, {"dvd+r-dl", 16, true},
        {"dvd-r-dl", 16, false}, {"bd-r", 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // 33 blocks: padded out to the medium's unit.
        const Outcome first = embedded({"record", c.device, image("a.iso", 33).string(), "--multi",
                                        "--buffers", "16", "--json"});
        const json out = json::parse(first.out, nullptr, false);
        EXPECT_EQ(out["medium"].value("recordingUnit", 0u), c.unit) << first.out;
        if (c.unit > 1) {
            EXPECT_EQ(out["medium"].value("neededBlocks", 0u), (33 + c.unit - 1) / c.unit * c.unit)
                << first.out;
        }
        if (c.appendable) {
            EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
            EXPECT_EQ(status(c.device), "appendable");
            // The second session closes the disc, as a recording without --multi does.
            const Outcome second =
                embedded({"record", c.device, image("b.iso", 16).string(), "--buffers", "16"});
            EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
            EXPECT_NE(second.out.find("Disc closed\n"), std::string::npos) << second.out;
        } else {
            // The drive finalizes what it was asked to leave open: said, and no success.
            EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
            EXPECT_NE(first.err.find("the drive reports the disc complete: it takes no further "
                                     "session"),
                      std::string::npos)
                << first.err;
        }
        EXPECT_EQ(status(c.device), "complete");
    }
}

} // namespace
} // namespace kilnar_test
