// `kilnar record DEVICE -` and a FIFO as SOURCE, against kilnard as a process, as a user types
// them in a shell: the stream is spooled into a file the driver reads, checked like a file
// (before a byte is read when --size gives its size), recorded, and the spool goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_locations.h"
#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlocks = 300;

class StreamCliTest : public KilnardCliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(volume());
        startKilnard("time_scale = 0.001\n",
                     "[[volume]]\nletter = \"S\"\npath = \"" + volume().string() + "\"\n" +
                         "[[device]]\nname = \"dvdp0\"\nkind = \"emulated-recorder\"\n"
                         "medium = \"dvd+r\"\n"
                         "[[device]]\nname = \"cd0\"\nkind = \"emulated-recorder\"\n"
                         "medium = \"cd-r\"\n");
        // The image lies outside the volume: only its bytes reach the host, through the pipe.
        std::vector<char> bytes(kBlocks * 2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i / 2048 * 11 + i * 7);
        std::ofstream(image(), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }

    fs::path volume() const { return dir_ / "vol"; }
    fs::path image() const { return dir_ / "image.iso"; }

    // `command` in a shell, with KILNAR standing for the CLI on this test's host.
    Outcome shell(const std::string& command) {
        const std::string cli = std::string(kilnar_build::kCli) + " --host " + socket_;
        std::string line = command;
        for (size_t at = line.find("KILNAR"); at != std::string::npos;
             at = line.find("KILNAR", at + cli.size()))
            line.replace(at, 6, cli);
        return RunToEnd({"/bin/sh", "-c", line}, dir_, {{"KILNAR_HOST", std::nullopt}});
    }

    std::vector<std::string> spools() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(volume()))
            if (entry.path().filename().string().starts_with(".kilnar-spooled-"))
                left.push_back(entry.path().string());
        return left;
    }
};

TEST_F(StreamCliTest, StandardInputRecordsWithOrWithoutItsSizeAndTheSpoolGoes) {
    for (const std::string& size : {std::string(), " --size " + std::to_string(kBlocks) + "s"}) {
        SCOPED_TRACE(size.empty() ? "spooled to its end" : "with --size");
        ASSERT_EQ(kilnar({"disc", "dvdp0", "blank"}).exitCode, 0);
        const Outcome r = shell("cat " + image().string() + " | KILNAR record dvdp0 -" + size);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("  track  1: 300 blocks of 2048 bytes"), std::string::npos) << r.out;
        EXPECT_EQ(spools(), std::vector<std::string>{});
        // The job's source was the spool: the disc's session names the tracks.
        const Outcome verified = kilnar({"verify", "dvdp0", image().string(), "--session", "1"});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    }
}

TEST_F(StreamCliTest, AFifoRecordsAsAFileDoes) {
    const fs::path fifo = volume() / "stream.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess writer({"/bin/sh", "-c", "cat " + image().string() + " > " + fifo.string()},
                        dir_ / "writer.err");
    ASSERT_TRUE(writer.started());
    const Outcome r = kilnar({"record", "dvdp0", fifo.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(writer.wait(), 0) << ReadFile(dir_ / "writer.err");
    const Outcome verified = kilnar({"verify", "dvdp0", image().string(), "--session", "1"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_EQ(spools(), std::vector<std::string>{});
}

// A stream that does not fit, or is not what --size says, is refused and spends no disc; with
// --size the disc's check comes before the stream is read: the command does not wait for a
// writer that has sent nothing yet.
TEST_F(StreamCliTest, AStreamIsCheckedAsAFileIs) {
    const std::string img = image().string();
    const size_t bytes = kBlocks * 2048;
    const struct {
        const char* name;
        std::string command;
        int exitCode;
        std::string words;
    } cases[] = {
        {"too big for the medium, before it is read",
         "(sleep 3; cat " + img + ") | KILNAR record cd0 - --size 800M", 1,
         "standard input (--size 800M) needs 409750 blocks (839.2 MB) on the disc in cd0, but "
         "the drive reports 359999 blocks (737.3 MB) free"},
        {"shorter than its size",
         "head -c " + std::to_string(bytes - 2048) + " " + img + " | KILNAR record dvdp0 - " +
             "--size " + std::to_string(bytes),
         1,
         "standard input ended after " + std::to_string(bytes - 2048) + " bytes of the " +
             std::to_string(bytes) + " --size gives: nothing was recorded"},
        {"longer than its size",
         "cat " + img + " | KILNAR record dvdp0 - --size " + std::to_string(bytes - 2048), 1,
         "standard input goes on past the " + std::to_string(bytes - 2048) +
             " bytes --size gives: nothing was recorded"},
        {"not whole blocks", "head -c 1000 " + img + " | KILNAR record dvdp0 -", 1,
         "standard input held 1000 bytes, not a whole number of 2048-byte blocks"},
        {"a size not of whole blocks", "cat " + img + " | KILNAR record dvdp0 - --size 1000", 1,
         "--size 1000 is not a whole number of 2048-byte blocks"},
        {"nothing at all", "KILNAR record dvdp0 - < /dev/null", 1, "standard input held nothing"},
        {"a size for a file", "KILNAR record dvdp0 " + img + " --size 1M", 2,
         "--size \"1M\" goes only with SOURCE - or a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = shell(c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(spools(), std::vector<std::string>{});
    }
    for (const char* device : {"dvdp0", "cd0"}) {
        const Outcome info = kilnar({"info", device, "--json"});
        EXPECT_EQ(nlohmann::json::parse(info.out, nullptr, false)["disc"].value("status", ""),
                  "blank")
            << device;
    }
}

} // namespace
} // namespace kilnar_test
