// `kilnar record` and `kilnar verify` against an embedded host with a volume: whole jobs from
// ISO images and CUE sheets, what a failed job shows, and what verify finds.
#include <gtest/gtest.h>

#include <csignal>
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

class RecordCliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(volume());
        std::ofstream(dir_ / "host.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
            << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n"
            << kTestDevices;
    }

    fs::path volume() const { return dir_ / "vol"; }

    Outcome embedded(std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", (dir_ / "host.toml").string()});
        return run(std::move(args));
    }

    // Blocks whose bytes say which block they are, so a misplaced block shows.
    static std::vector<uint8_t> Pattern(size_t blocks, size_t blockSize, uint8_t seed) {
        std::vector<uint8_t> bytes(blocks * blockSize);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i / blockSize * 13 + i * 5 + seed);
        return bytes;
    }

    fs::path write(const fs::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    static std::vector<uint8_t> Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The recorder's disc as an ISO image.
    std::vector<uint8_t> disc() {
        const fs::path exported = dir_ / "disc.iso";
        fs::remove(exported);
        const Outcome r = embedded({"disc", "rec0", "export", "--iso", exported.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Read(exported);
    }

    void blankDisc() { fs::remove(dir_ / "root" / "discs" / "rec0.disc"); }

    // The CLI against an embedded host whose recorder cd0 holds a blank CD-R.
    Outcome onCd(std::vector<std::string> args) {
        const fs::path config = dir_ / "cd.toml";
        if (!fs::exists(config))
            std::ofstream(config)
                << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
                << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n"
                << "[[device]]\nname = \"cd0\"\nkind = \"emulated-recorder\"\nmedium = \"cd-r\"\n"
                << "store = \"discs/cd0.disc\"\n";
        args.insert(args.begin(), {"--embedded", config.string()});
        return run(std::move(args));
    }
};

TEST_F(RecordCliTest, EveryRequestRecordsAnIsoThatVerifyThenFindsEqual) {
    // Below the fixture's write fault at LBA 1000.
    const auto image = Pattern(600, 2048, 1);
    const fs::path source = write(volume() / "image.iso", image);
    for (const char* request : {"disc", "ex", "ex2"}) {
        SCOPED_TRACE(request);
        blankDisc();
        const Outcome recorded =
            embedded({"record", "rec0", source.string(), "--request", request, "--buffers", "20"});
        ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
        EXPECT_NE(recorded.out.find("(\\??\\S:\\image.iso)"), std::string::npos) << recorded.out;
        EXPECT_NE(recorded.out.find("recordingStatus RECSTAT_COMPLETE\nRecorded 600 blocks"),
                  std::string::npos)
            << recorded.out;
        // The job's flush pads the DVD's last ECC block with zero blocks.
        std::vector<uint8_t> padded = image;
        padded.resize((image.size() + 16 * 2048 - 1) / (16 * 2048) * (16 * 2048), 0);
        EXPECT_TRUE(disc() == padded);

        const Outcome verified = embedded({"verify", "rec0", source.string()});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("verified 600 blocks"), std::string::npos) << verified.out;
    }
}

// A blank CD is writable from LBA -150: an image laid out from LBA 0 gets the 150 blocks in
// between as a pre-gap the job writes, and its own blocks land where the image put them.
TEST_F(RecordCliTest, AnImageOnABlankCdGetsThePregapBeforeLbaZero) {
    const auto image = Pattern(40, 2048, 6);
    const fs::path source = write(volume() / "image.iso", image);
    const Outcome r = onCd({"record", "cd0", source.string(), "--buffers", "16"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  pre-gap: 150 blocks of 2048 bytes at LBA -150, down to the disc's "
                         "next writable address\n  track  1: 40 blocks of 2048 bytes at LBA 0"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("RECSTAT_COMPLETE\nRecorded 190 blocks"), std::string::npos) << r.out;
    const Outcome verified = onCd({"verify", "cd0", source.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("verified 40 blocks"), std::string::npos) << verified.out;

    // A pre-gap the command line gives is the pre-gap the job writes, even where the drive
    // refuses it: nothing is added behind the user's back.
    fs::remove(dir_ / "root" / "discs" / "cd0.disc");
    const Outcome explicitZero =
        onCd({"record", "cd0", source.string(), "--pregap-blocks", "0", "--buffers", "16"});
    EXPECT_EQ(explicitZero.exitCode, 1) << explicitZero.out << explicitZero.err;
    EXPECT_EQ(explicitZero.out.find("pre-gap:"), std::string::npos) << explicitZero.out;
}

// On a CD-R the job of a CUE sheet with mixed block sizes records session at once: the cue
// sheet tells the drive each track's block size, so both tracks land at their own sizes after
// the CD pre-gap the job writes at LBA -150, and track 2's own pre-gap in the file comes back
// as its INDEX 00.
TEST_F(RecordCliTest, ACueSheetWithMixedBlockSizesRecordsOnCdInOneJob) {
    const auto data = Pattern(32, 2048, 3);
    // Raw mode-1 sectors of LBA 32 onwards: sync, header (BCD MSF, mode 1), user data.
    const auto user = Pattern(64, 2048, 9);
    std::vector<uint8_t> raw(64 * 2352, 0);
    const auto bcd = [](int v) { return uint8_t(v / 10 << 4 | v % 10); };
    for (size_t i = 0; i < 64; ++i) {
        uint8_t* sector = &raw[i * 2352];
        std::fill(sector + 1, sector + 11, 0xFF);
        const int frames = int(32 + i + 150);
        sector[12] = bcd(frames / 4500);
        sector[13] = bcd(frames / 75 % 60);
        sector[14] = bcd(frames % 75);
        sector[15] = 1;
        std::copy_n(user.begin() + long(i * 2048), 2048, sector + 16);
    }
    auto bin = data;
    bin.insert(bin.end(), raw.begin(), raw.end());
    write(volume() / "mixed.bin", bin);
    std::ofstream(volume() / "mixed.cue") << "FILE \"mixed.bin\" BINARY\n"
                                             "  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                             "  TRACK 02 MODE1/2352\n    INDEX 00 00:00:32\n"
                                             "    INDEX 01 00:00:40\n";
    const Outcome r =
        onCd({"record", "cd0", (volume() / "mixed.cue").string(), "--json", "--buffers", "16"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json.at("recordingStatus"), "RECSTAT_COMPLETE");
    EXPECT_EQ(json.at("sessionAtOnce"), true);
    EXPECT_EQ(json.at("totalBlocks"), 150 + 96);
    EXPECT_EQ(json.at("pregapStartLba"), -150);
    ASSERT_EQ(json.at("tracks").size(), 2u);
    EXPECT_EQ(json.at("tracks")[1].at("blockSize"), 2352);
    EXPECT_EQ(json.at("tracks")[1].at("startLba"), 32);
    EXPECT_EQ(json.at("tracks")[1].at("fileOffset"), 32 * 2048);

    const fs::path exportedBin = dir_ / "disc.bin";
    const fs::path exportedCue = dir_ / "disc.cue";
    const Outcome exported = onCd(
        {"disc", "cd0", "export", "--bin", exportedBin.string(), "--cue", exportedCue.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.out << exported.err;
    EXPECT_EQ(ReadFile(exportedCue), "FILE \"disc.bin\" BINARY\n"
                                     "  TRACK 01 MODE1/2352\n"
                                     "    INDEX 00 00:00:00\n"
                                     "    INDEX 01 00:02:00\n"
                                     "  TRACK 02 MODE1/2352\n"
                                     "    INDEX 00 00:02:32\n"
                                     "    INDEX 01 00:02:40\n");
    const auto disc = Read(exportedBin);
    ASSERT_EQ(disc.size(), size_t(150 + 96) * 2352);
    // Track 1's user data inside the sectors the drive made; track 2's sectors as they were.
    for (size_t i = 0; i < 32; ++i)
        ASSERT_TRUE(std::equal(data.begin() + long(i * 2048), data.begin() + long((i + 1) * 2048),
                               disc.begin() + long((150 + i) * 2352 + 16)))
            << "block " << i;
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), disc.begin() + long(182 * 2352)));
}

TEST_F(RecordCliTest, AFailedWriteEndsTheJobWithItsStatusSenseAndCommand) {
    const fs::path source = write(volume() / "big.iso", Pattern(1100, 2048, 5));
    const Outcome r = embedded({"record", "rec0", source.string(), "--buffers", "16"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("recordingStatus RECSTAT_WRITE_ERROR\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("03/0c/00 write error"), std::string::npos) << r.out;
    // The 16-block WRITE(10) that holds LBA 1000 starts at LBA 992.
    EXPECT_NE(r.out.find("failedCdb       2a00000003e000001000"), std::string::npos) << r.out;
}

TEST_F(RecordCliTest, JsonIsOneObjectWithTheJobAndItsFinalStatus) {
    const fs::path source = write(volume() / "image.iso", Pattern(40, 2048, 2));
    const Outcome r = embedded(
        {"record", "rec0", source.string(), "--json", "--pregap-blocks", "8", "--checksum-only"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    for (const char* key : {"device", "source", "file", "objectName", "request", "tracks",
                            "pregapBlocks", "totalBlocks", "blocksWritten", "cacheBuffers",
                            "seconds", "megabytesPerSecond", "recordingStatus", "ok", "status"})
        EXPECT_TRUE(json.contains(key)) << key << "\n" << r.out;
    EXPECT_EQ(json.at("request"), "ex2");
    EXPECT_EQ(json.at("pregapBlocks"), 8);
    EXPECT_EQ(json.at("totalBlocks"), 48);
    EXPECT_EQ(json.at("tracks")[0].at("startLba"), 8);
    EXPECT_EQ(json.at("ok"), true);
    EXPECT_EQ(json.at("status").at("recordingStatus"), "RECSTAT_COMPLETE");
    // A checksum-only job sums what it read (the pre-gap's zeros add nothing) and writes nothing.
    uint32_t sum = 0;
    for (uint8_t byte : Read(source))
        sum += byte;
    EXPECT_EQ(json.at("checksum"), sum);
    EXPECT_TRUE(disc().empty());
}

TEST_F(RecordCliTest, VerifyNamesTheFirstBlockThatDiffers) {
    auto image = Pattern(100, 2048, 7);
    const fs::path source = write(volume() / "image.iso", image);
    ASSERT_EQ(embedded({"record", "rec0", source.string()}).exitCode, 0);
    image[5 * 2048 + 100] ^= 0xFF;
    image[9 * 2048] ^= 0xFF;
    write(source, image);
    const Outcome r = embedded({"verify", "rec0", source.string()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("block 5 (track 1) differs from the source at byte 100"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
}

TEST_F(RecordCliTest, SourcesAndOptionsTheJobCannotTakeAreRefused) {
    const fs::path outside = write(dir_ / "outside.iso", Pattern(4, 2048, 0));
    const fs::path inside = write(volume() / "image.iso", Pattern(4, 2048, 0));
    write(volume() / "audio.bin", Pattern(4, 2352, 0));
    std::ofstream(volume() / "audio.cue")
        << "FILE \"audio.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string error;
    } cases[] = {
        {"not under a volume",
         {"record", "rec0", outside.string()},
         1,
         outside.string() +
             " is not under any volume of the host; volumes: S=" + volume().string()},
        {"offset without ex",
         {"record", "rec0", inside.string(), "--offset", "512"},
         2,
         "--offset goes only with --request ex"},
        {"audio on a DVD",
         {"record", "rec0", (volume() / "audio.cue").string()},
         1,
         "audio tracks, CD-TEXT, ISRCs, catalogue numbers, flags and indexes go on a CD; the "
         "disc in rec0 is DVD+R"},
        {"not whole blocks",
         {"record", "rec0", write(volume() / "odd.iso", Pattern(1, 1000, 0)).string()},
         1,
         "not a whole number of 2048-byte blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = embedded(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_TRUE(disc().empty());
}

// A recorder at 1x DVD speed on the platform's own time scale keeps the job going long after
// the first progress line; Ctrl-C then asks for the abort and the command waits for its end.
TEST_F(RecordCliTest, CtrlCAbortsTheJobAndWaitsForItsFinalStatus) {
    std::ofstream(dir_ / "slow.toml")
        << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 1.0\n"
        << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n"
        << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
        << "speed = \"1x\"\nstore = \"discs/rec0.disc\"\n";
    const fs::path source = write(volume() / "image.iso", Pattern(16384, 2048, 4));
    ChildProcess record({kilnar_build::kCli, "--embedded", (dir_ / "slow.toml").string(), "record",
                         "rec0", source.string(), "--buffers", "16"},
                        dir_ / "record.err", {{"KILNAR_HOST", std::nullopt}});
    ASSERT_TRUE(record.started());
    std::string out;
    for (auto line = record.readLine(); line; line = record.readLine()) {
        out += *line + "\n";
        if (line->starts_with("["))
            break;
    }
    // The first line may already count a few packets written; it must not count them all.
    ASSERT_NE(out.find("/16384 blocks"), std::string::npos) << out << ReadFile(dir_ / "record.err");
    ASSERT_EQ(out.find("16384/16384 blocks"), std::string::npos) << out;
    record.signal(SIGINT);
    for (auto line = record.readLine(); line; line = record.readLine())
        out += *line + "\n";
    // As a shell reports a command Ctrl-C ended: 128 + SIGINT.
    EXPECT_EQ(record.wait(), 130) << out;
    EXPECT_NE(out.find("recordingStatus RECSTAT_ABORTED\n"), std::string::npos) << out;
    const std::string err = ReadFile(dir_ / "record.err");
    EXPECT_NE(err.find("abort requested; waiting for the job's final status"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("cache free"), std::string::npos) << "the pool was freed: " << err;
    // What the abort left on the disc (nothing, or an open track, as the abort came).
    EXPECT_NE(err.find(" disc in rec0"), std::string::npos) << err;
}

// After the abort the drive takes seven seconds to flush: the command waits for the job's
// threads to let go of the pool instead of giving up on freeing it.
TEST_F(RecordCliTest, AfterAnAbortTheCommandWaitsForASlowFlushBeforeFreeingThePool) {
    std::ofstream(dir_ / "slow.toml")
        << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 1.0\n"
        << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n"
        << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
        << "speed = \"1x\"\nstore = \"discs/rec0.disc\"\n"
        << "faults = [{ op = \"SYNC_CACHE\", delay_ms = 7000 }]\n";
    const fs::path source = write(volume() / "image.iso", Pattern(16384, 2048, 4));
    ChildProcess record({kilnar_build::kCli, "--embedded", (dir_ / "slow.toml").string(), "record",
                         "rec0", source.string(), "--buffers", "16"},
                        dir_ / "record.err", {{"KILNAR_HOST", std::nullopt}});
    ASSERT_TRUE(record.started());
    // Aborted once the drive has blocks to flush: a job aborted before its first WRITE has
    // nothing to synchronize, and a loaded machine can show a progress line before that.
    std::string out;
    for (auto line = record.readLine(); line; line = record.readLine()) {
        out += *line + "\n";
        const size_t of = line->find("/16384 blocks");
        const size_t from = line->rfind(' ', of);
        if (line->starts_with("[") && of != std::string::npos && from != std::string::npos &&
            std::stoul(line->substr(from + 1, of - from - 1)) > 0)
            break;
    }
    ASSERT_NE(out.find("/16384 blocks"), std::string::npos) << out << ReadFile(dir_ / "record.err");
    record.signal(SIGINT);
    for (auto line = record.readLine(); line; line = record.readLine())
        out += *line + "\n";
    EXPECT_EQ(record.wait(), 130) << out;
    EXPECT_NE(out.find("recordingStatus RECSTAT_ABORTED\n"), std::string::npos) << out;
    const std::string err = ReadFile(dir_ / "record.err");
    EXPECT_NE(err.find("waiting for the job's threads to end"), std::string::npos) << out << err;
    EXPECT_EQ(err.find("cache free"), std::string::npos) << "the pool was not freed: " << err;
    // What the abort left on the disc, and how to go on.
    EXPECT_NE(err.find("the disc in rec0 holds an open track: track 1 of session 1, "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("`kilnar close rec0` closes it as it is"), std::string::npos) << err;

    // Until it is closed no job records on it; closed, it reads back what was written. (The
    // fixture's host keeps the same disc, on a faster clock.)
    const fs::path small = write(volume() / "small.iso", Pattern(16, 2048, 5));
    const Outcome again = embedded({"record", "rec0", small.string()});
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("the disc in rec0 holds an open track (track 1, from LBA 0) that a "
                             "job left unclosed: `kilnar close rec0` closes it"),
              std::string::npos)
        << again.err;
    const Outcome closed = embedded({"close", "rec0"});
    EXPECT_EQ(closed.exitCode, 0) << closed.out << closed.err;
    EXPECT_EQ(closed.out, "Disc closed\n");
    const Outcome info = embedded({"info", "rec0", "--json"});
    const auto disc =
        nlohmann::json::parse(info.out, nullptr, false).value("disc", nlohmann::json());
    EXPECT_EQ(disc.value("status", ""), "complete") << info.out;
    EXPECT_EQ(disc.value("tracks", nlohmann::json::array()).size(), 1u) << info.out;
}

} // namespace
} // namespace kilnar_test
