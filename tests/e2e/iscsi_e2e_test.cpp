// A recorder no one here wrote: tgtd on loopback serves a blank DVD+R over iSCSI, kilnard puts
// it on its bus as an iscsi device, and `kilnar record` records an image on it through the
// driver. tgtd's backing file must then hold the image byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"
#include "tgtd.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector, not an error, so callers must check the
// size before they compare contents.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own directory and its own tgtd, but starts the host itself, because one of
// them needs a host that fails to start.
class IscsiRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-iscsi-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "images");
        std::string error;
        tgtd_ = Tgtd::start(dir_, error);
        // Without root, a tgtd that does not start skips the test; as root the same failure falls
        // through to the assertion below and fails it.
        if (!tgtd_ && ::geteuid() != 0)
            GTEST_SKIP() << error;
        ASSERT_NE(tgtd_, nullptr) << error;
    }
    void TearDown() override {
        // The host goes first, so that it does not lose its target while stopping, and must exit
        // with 0. There is no host after a skipped setup or a refused start. The directory goes
        // last because the failure message reads kilnard.err from it.
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
        }
        tgtd_.reset();
        fs::remove_all(dir_);
    }

    // `device` continues the burner's open [[device]] table, so it must be whole `key = value`
    // lines, each with its newline.
    void startHost(const std::string& device) {
        socket_ = (dir_ / "kilnard.sock").string();
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\n[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "images").string()
            << "\"\n[[device]]\nname = \"burner\"\nkind = \"iscsi\"\n"
            << device;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }
    // Puts the program and the host's socket before the arguments; startHost must have set socket_
    // by then.
    Outcome kilnar(std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(args, dir_);
    }

    fs::path dir_;
    std::string socket_;
    std::unique_ptr<Tgtd> tgtd_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(IscsiRecordingTest, AnImageRecordedThroughTheDriverLandsOnTheTargetByteForByte) {
    startHost("url = \"" + tgtd_->url() + "\"\n");
    // 1541 blocks of 2048 bytes: 24 packets of 64 blocks and 5 blocks over, so the recording also
    // has to handle a short tail.
    std::vector<uint8_t> image(3 * 1024 * 1024 + 5 * 2048);
    // The block number is mixed into each byte so that a shifted or swapped block shows: block 0
    // starts with 0, block 1 with 31 + 2048 % 251 = 71.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = uint8_t(i / 2048 * 31 + i % 251);
    const fs::path iso = dir_ / "images" / "disc.iso";
    std::ofstream(iso, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));

    const Outcome devices = kilnar({"devices"});
    ASSERT_EQ(devices.exitCode, 0) << devices.err;
    EXPECT_NE(devices.out.find("VeVaveru0"), std::string::npos) << devices.out;

    const Outcome recorded = kilnar({"record", "VeVaveru0", iso.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    EXPECT_NE(recorded.out.find("RECSTAT_COMPLETE"), std::string::npos) << recorded.out;
    // tgtd keeps no recording state, but takes the close of the track and the disc.
    EXPECT_NE(recorded.out.find("Disc closed"), std::string::npos) << recorded.out;

    const std::vector<uint8_t> backing = ReadBytes(tgtd_->backingFile());
    // The backing file may be larger than the image, which is compared with its start only. A
    // shorter one must stop the test here, since std::equal would read past its end.
    ASSERT_GE(backing.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), backing.begin()))
        << "tgtd's backing file differs from the image";
}

// tgtd answers GET PERFORMANCE with its whole allocation length, the bytes past the one
// descriptor its header counts left as they were: only the counted descriptors are speeds.
TEST_F(IscsiRecordingTest, InfoListsOnlyTheWriteSpeedsTheDrivesAnswerCounts) {
    startHost("url = \"" + tgtd_->url() + "\"\n");
    const Outcome info = kilnar({"info", "burner", "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.out << info.err;
    const auto disc = nlohmann::json::parse(info.out).at("disc");
    ASSERT_EQ(disc.at("status"), "blank") << info.out;
    ASSERT_EQ(disc.at("writeSpeeds").size(), 1u) << info.out;
    EXPECT_GT(disc.at("writeSpeeds")[0].get<uint32_t>(), 0u) << info.out;
    const Outcome text = kilnar({"info", "burner"});
    EXPECT_EQ(text.out.find(" 0 kB/s"), std::string::npos) << text.out;
}

// tgtd takes a close that leaves the disc appendable and then reports it complete: the
// command says what the drive reports, and fails, since the disc is not as --multi asked.
TEST_F(IscsiRecordingTest, MultiSaysWhatTheDriveReportsAfterTheClose) {
    startHost("url = \"" + tgtd_->url() + "\"\n");
    const fs::path iso = dir_ / "images" / "part1.iso";
    std::ofstream(iso, std::ios::binary) << std::string(64 * 2048, 'm');
    const Outcome recorded = kilnar({"record", "burner", iso.string(), "--multi"});
    EXPECT_EQ(recorded.exitCode, 1) << recorded.out << recorded.err;
    EXPECT_EQ(recorded.out.find("the disc stays appendable"), std::string::npos) << recorded.out;
    EXPECT_NE(recorded.err.find("the drive reports the disc complete: it takes no further session"),
              std::string::npos)
        << recorded.err;
}

// The target goes away in the middle of a recording: the port reports the dropped session,
// the driver's write thread finds the unit gone on its retries, and the job ends as a write
// error that names the SRB status; the host then stops cleanly.
TEST_F(IscsiRecordingTest, ATargetLostInTheMiddleOfARecordingEndsItAsAWriteError) {
    startHost("url = \"" + tgtd_->url() + "\"\ntimeout = 5\n");
    const fs::path iso = dir_ / "images" / "large.iso";
    {
        // The scope closes the file before the recording opens it. Its 128 MiB are 65536 blocks,
        // the bound that blocksWritten is held under at the end.
        std::ofstream out(iso, std::ios::binary);
        std::vector<char> chunk(1 << 20, 'k');
        for (int i = 0; i < 128; i++)
            out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    // With --no-wait the command returns while the job runs, leaving this test to follow it
    // through a handle of its own.
    const Outcome started = kilnar({"record", "VeVaveru0", iso.string(), "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

    auto client = kilnar::Client::connect(socket_);
    kilnar::Device burner = client->open("burner");
    RECORDING_STATUS status{};
    // One deadline covers both loops: reaching the first 1024 blocks and ending after the loss.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls without sleeping to catch the job early, at 1024 of 65536 blocks. A job that has
    // already ended fails here, since killing the target would then prove nothing.
    do {
        ASSERT_EQ(burner.recordingStatus(status), 0u);
        ASSERT_EQ(status.recordingStatus, uint32_t(RECSTAT_IN_PROCESS))
            << "the job ended before the target went away";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    } while (status.blocksWritten < 1024);
    tgtd_->kill();
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(burner.recordingStatus(status), 0u);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job never ended";
    } while (status.recordingStatus == RECSTAT_IN_PROCESS);
    EXPECT_EQ(status.recordingStatus, uint32_t(RECSTAT_WRITE_ERROR));
    // The top two bits of an SRB status are flags, not part of the code: 0x8A and 0x4A both count
    // as 0x0A.
    const uint8_t srb = uint8_t(status.srbStatus & 0x3F);
    EXPECT_TRUE(srb == 0x0A || srb == 0x0E) << "SRB status " << std::hex << int(status.srbStatus);
    EXPECT_LT(status.blocksWritten, 65536u);
    // Losing the unit must not keep the driver from releasing the cache and closing the handle.
    EXPECT_EQ(burner.deallocateCache(), 0u);
    EXPECT_EQ(burner.close(), 0u);
}

TEST_F(IscsiRecordingTest, AHostWhoseTargetIsUnreachableSaysWhichDevice) {
    const std::string url = tgtd_->url();
    tgtd_->kill();
    socket_ = (dir_ / "kilnard.sock").string();
    std::ofstream(dir_ / "kilnard.toml")
        << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
        << "\"\n[[device]]\nname = \"burner\"\nkind = \"iscsi\"\nurl = \"" << url << "\"\n";
    // The host serves without it, and says which device it left out and why.
    daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
    ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    EXPECT_NE(ReadFile(dir_ / "kilnard.err")
                  .find("kilnard: device burner is left out: device burner: cannot log in"),
              std::string::npos)
        << ReadFile(dir_ / "kilnard.err");
    const auto devices = kilnar::Client::connect(socket_)->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].state, "failed");
    EXPECT_NE(devices[0].error.find("cannot log in"), std::string::npos) << devices[0].error;
}

} // namespace
} // namespace kilnar_test
