// `kilnar record` ending a recording as each medium needs it, on an embedded host with one
// emulated recorder per medium: closed by default, appendable with --multi and then a second
// session at the next writable address, the write speed asked for reaching the drive, and
// `kilnar info` telling the disc's status, sessions and offered speeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Medium {
    const char* device;
    const char* medium; // as the host configuration names it
    uint32_t speed1x;   // kB/s, as GET PERFORMANCE / the capabilities page round it
};
const Medium kMedia[] = {
    {"cd0", "cd-r", 176},       {"cdrw0", "cd-rw", 176},  {"dvdm0", "dvd-r", 1385},
    {"dvdrw0", "dvd-rw", 1385}, {"dvdp0", "dvd+r", 1385}, {"bdr0", "bd-r", 4495},
};

void PrintTo(const Medium& m, std::ostream* os) {
    *os << m.medium;
}

class CloseSpeedCliTest : public CliFixture, public ::testing::WithParamInterface<Medium> {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(dir_ / "vol");
        std::ofstream config(dir_ / "host.toml");
        config << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = 0.001\n"
               << "[[volume]]\nletter = \"S\"\npath = \"" << (dir_ / "vol").string() << "\"\n";
        for (const Medium& m : kMedia)
            config << "[[device]]\nname = \"" << m.device
                   << "\"\nkind = \"emulated-recorder\"\nmedium = \"" << m.medium
                   << "\"\nstore = \"discs/" << m.device << ".disc\"\n";
        // A drive still burning when the close comes: the CLOSE is answered with a long write
        // in progress once, and TEST UNIT READY says so a few times more (after the one that
        // finds the drive ready before the job).
        config << "[[device]]\nname = \"busy0\"\nkind = \"emulated-recorder\"\n"
               << "medium = \"dvd+r\"\nstore = \"discs/busy0.disc\"\n"
               << "faults = [ { op = \"CLOSE_TRACK\", sense = \"02/04/08\", times = 1 },"
               << " { tur_busy = 3 } ]\n";
        // A drive that never finishes its close: TEST UNIT READY says long write in progress
        // for ever once the job has started.
        config << "[[device]]\nname = \"stuck0\"\nkind = \"emulated-recorder\"\n"
               << "medium = \"cd-r\"\nstore = \"discs/stuck0.disc\"\n"
               << "faults = [ { tur_busy = 4000000000 } ]\n";
    }

    Outcome embedded(std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", (dir_ / "host.toml").string()});
        return run(std::move(args));
    }

    // An image of whole 16-block ECC blocks whose bytes say which block they are.
    fs::path image(const std::string& name, size_t blocks, uint8_t seed) {
        std::vector<uint8_t> bytes(blocks * 2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i / 2048 * 13 + i * 5 + seed);
        const fs::path path = dir_ / "vol" / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    static std::vector<uint8_t> Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    json info(const std::string& device) {
        const Outcome r = embedded({"info", device, "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return json::parse(r.out, nullptr, false).value("disc", json::object());
    }

    json record(std::vector<std::string> args) {
        args.insert(args.begin(), "record");
        args.insert(args.end(), {"--buffers", "16", "--json"});
        const Outcome r = embedded(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return json::parse(r.out, nullptr, false);
    }

    // The disc's bytes from `lba` on, as the recorder's ISO export holds them.
    std::vector<uint8_t> discAt(const std::string& device, int64_t lba, size_t bytes) {
        const fs::path exported = dir_ / "disc.iso";
        fs::remove(exported);
        const Outcome r = embedded({"disc", device, "export", "--iso", exported.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const auto all = Read(exported);
        const size_t from = size_t(lba) * 2048;
        if (all.size() < from + bytes)
            return {};
        return {all.begin() + long(from), all.begin() + long(from + bytes)};
    }
};

TEST_P(CloseSpeedCliTest, ARecordingIsClosedByDefault) {
    const Medium& m = GetParam();
    const fs::path source = image("a.iso", 64, 1);
    const json recorded = record({m.device, source.string()});
    EXPECT_EQ(recorded.value("closed", false), true) << recorded.dump();
    EXPECT_EQ(recorded.value("recordingStatus", ""), "RECSTAT_COMPLETE");

    const json disc = info(m.device);
    EXPECT_EQ(disc.value("status", ""), "complete") << disc.dump();
    EXPECT_EQ(disc.value("sessions", 0), 1);
    EXPECT_EQ(disc.value("tracks", json::array()).size(), 1u);
    const Outcome verified = embedded({"verify", m.device, source.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    // A complete disc takes nothing more, and the command says so before any job starts.
    const Outcome again = embedded({"record", m.device, source.string(), "--buffers", "16"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("is complete (closed)"), std::string::npos) << again.err;
}

TEST_P(CloseSpeedCliTest, MultiSessionThenASecondRecordAppendsAndCloses) {
    const Medium& m = GetParam();
    const fs::path first = image("first.iso", 64, 1);
    const fs::path second = image("second.iso", 48, 2);
    const json one = record({m.device, first.string(), "--multi"});
    EXPECT_EQ(one.value("closed", false), true) << one.dump();
    EXPECT_EQ(one.value("closedAsAsked", false), true) << one.dump();
    json disc = info(m.device);
    EXPECT_EQ(disc.value("status", ""), "appendable") << disc.dump();
    EXPECT_EQ(disc.value("sessions", 0), 1);
    ASSERT_TRUE(disc.contains("nextWritable")) << disc.dump();
    const int64_t nextWritable = disc["nextWritable"].get<int64_t>();
    EXPECT_GE(nextWritable, 64);

    const json two = record({m.device, second.string()});
    EXPECT_EQ(two.value("appended", false), true) << two.dump();
    EXPECT_EQ(two.value("closed", false), true);
    disc = info(m.device);
    EXPECT_EQ(disc.value("status", ""), "complete") << disc.dump();
    EXPECT_EQ(disc.value("sessions", 0), 2);
    const auto tracks = disc.value("tracks", json::array());
    ASSERT_EQ(tracks.size(), 2u) << disc.dump();
    EXPECT_EQ(tracks[1]["session"], 2);
    EXPECT_EQ(tracks[1]["start"], nextWritable);

    EXPECT_EQ(discAt(m.device, 0, 64 * 2048), Read(first));
    EXPECT_EQ(discAt(m.device, nextWritable, 48 * 2048), Read(second));
}

TEST_P(CloseSpeedCliTest, TheSpeedAskedForReachesTheDriveAndInfoListsTheOffered) {
    const Medium& m = GetParam();
    const json disc = info(m.device);
    const auto offered = disc.value("writeSpeeds", json::array());
    ASSERT_GE(offered.size(), 2u) << disc.dump();
    EXPECT_GT(offered.front().get<uint32_t>(), offered.back().get<uint32_t>()); // fastest first

    const json recorded = record({m.device, image("a.iso", 32, 3).string(), "--speed", "4x"});
    const uint32_t fourX = m.speed1x == 176 ? 706 : 4 * m.speed1x;
    EXPECT_EQ(recorded["writeSpeed"]["asked"], fourX) << recorded.dump();
    EXPECT_EQ(recorded["writeSpeed"]["drive"], fourX) << recorded.dump();

    const Outcome bad = embedded(
        {"record", m.device, image("b.iso", 16, 4).string(), "--speed", "fast", "--buffers", "16"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("is no speed"), std::string::npos) << bad.err;
}

// A job that asks for no speed writes at the drive's fastest, whatever the job before it set,
// and says so; a speed between two the drive lists is rounded down to the slower, with a word.
TEST_P(CloseSpeedCliTest, EachJobSetsItsOwnSpeedAndSaysIt) {
    const Medium& m = GetParam();
    const bool cd = m.speed1x == 176;
    const auto offered = info(m.device).value("writeSpeeds", json::array());
    ASSERT_GE(offered.size(), 2u);
    const std::string fastest = std::to_string(offered.front().get<uint32_t>());
    // Between 4x and 8x on a CD drive, between 2x and 4x on a DVD drive.
    const json slow = record(
        {m.device, image("a.iso", 16, 8).string(), "--speed", cd ? "5x" : "2.5x", "--multi"});
    EXPECT_EQ(slow["writeSpeed"]["set"], cd ? 706 : 2 * m.speed1x) << slow.dump();
    EXPECT_EQ(slow["writeSpeed"]["drive"], cd ? 706 : 2 * m.speed1x) << slow.dump();
    EXPECT_NE(slow["writeSpeed"].value("adjusted", "").find("rounded down to"), std::string::npos)
        << slow.dump();

    const Outcome plain =
        embedded({"record", m.device, image("b.iso", 16, 9).string(), "--buffers", "16"});
    EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_NE(
        plain.out.find("  write speed: none asked, the drive's fastest; set " + fastest + " kB/s"),
        std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("; the drive reports " + fastest + " kB/s"), std::string::npos)
        << plain.out;
}

TEST_P(CloseSpeedCliTest, EjectOpensTheTrayAfterTheDiscIsClosed) {
    const Medium& m = GetParam();
    const json recorded = record({m.device, image("a.iso", 16, 5).string(), "--eject"});
    EXPECT_EQ(recorded.value("closed", false), true) << recorded.dump();
    EXPECT_EQ(recorded.value("ejected", false), true) << recorded.dump();
}

// A CUE sheet of a 2048-byte track and a raw 2352-byte one records session at once; appended
// to a multi-session CD, its tracks and its cue sheet's entries go on from the first session's
// last track, its lead-in at the next writable address.
TEST_F(CloseSpeedCliTest, ASessionAtOnceCueSheetAppendsAsTheNextTracksOfASecondSession) {
    const auto cue = [this](const std::string& name, uint8_t seed) {
        std::vector<uint8_t> bytes(16 * 2048 + 16 * 2352, 0);
        for (size_t i = 0; i < 16 * 2048; ++i)
            bytes[i] = uint8_t(i / 2048 * 7 + i + seed);
        for (size_t block = 0; block < 16; ++block) {
            uint8_t* sector = &bytes[16 * 2048 + block * 2352];
            std::fill(sector + 1, sector + 11, 0xFF); // sync
            sector[15] = 1;                           // mode 1
            for (size_t i = 0; i < 2048; ++i)
                sector[16 + i] = uint8_t(block * 3 + i * 11 + seed);
        }
        std::ofstream(dir_ / "vol" / (name + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::ofstream(dir_ / "vol" / (name + ".cue"))
            << "FILE \"" << name << ".bin\" BINARY\n  TRACK 01 MODE1/2048\n"
            << "    INDEX 01 00:00:00\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:16\n";
        // What each track holds as user data, one after the other.
        std::vector<uint8_t> user(bytes.begin(), bytes.begin() + 16 * 2048);
        for (size_t block = 0; block < 16; ++block) {
            const auto sector = bytes.begin() + long(16 * 2048 + block * 2352);
            user.insert(user.end(), sector + 16, sector + 16 + 2048);
        }
        return std::pair(dir_ / "vol" / (name + ".cue"), user);
    };
    const auto [first, firstUser] = cue("one", 1);
    const auto [second, secondUser] = cue("two", 2);

    const json one = record({"cd0", first.string(), "--multi"});
    EXPECT_EQ(one.value("sessionAtOnce", false), true) << one.dump();
    const int64_t nextWritable = info("cd0").value("nextWritable", int64_t(0));
    ASSERT_GT(nextWritable, 32);

    const json two = record({"cd0", second.string()});
    EXPECT_EQ(two.value("sessionAtOnce", false), true) << two.dump();
    EXPECT_EQ(two.value("appended", false), true) << two.dump();
    const auto planned = two.value("tracks", json::array());
    ASSERT_EQ(planned.size(), 2u) << two.dump();
    EXPECT_EQ(planned[0]["number"], 3);
    EXPECT_EQ(planned[1]["number"], 4);

    const json disc = info("cd0");
    EXPECT_EQ(disc.value("status", ""), "complete") << disc.dump();
    EXPECT_EQ(disc.value("sessions", 0), 2);
    const auto tracks = disc.value("tracks", json::array());
    ASSERT_EQ(tracks.size(), 4u) << disc.dump();
    for (size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(tracks[i]["number"], i + 1) << disc.dump();
        EXPECT_EQ(tracks[i]["session"], i < 2 ? 1 : 2) << disc.dump();
    }
    EXPECT_EQ(tracks[2]["start"], nextWritable);
    EXPECT_EQ(tracks[3]["start"], nextWritable + 16);
    EXPECT_EQ(discAt("cd0", 0, firstUser.size()), firstUser);
    EXPECT_EQ(discAt("cd0", nextWritable, secondUser.size()), secondUser);
}

TEST_F(CloseSpeedCliTest, TheCloseWaitsThroughTheDrivesLongWriteAnswers) {
    const json recorded = record({"busy0", image("a.iso", 32, 6).string()});
    EXPECT_EQ(recorded.value("closed", false), true) << recorded.dump();
    EXPECT_EQ(info("busy0").value("status", ""), "complete");
}

// The close waits 15 minutes of the drive's time at most (under a second here, at the host's
// time scale), then the command fails and says why instead of waiting for ever.
TEST_F(CloseSpeedCliTest, ADriveThatStaysBusyPastTheCloseBoundFailsTheCommand) {
    const Outcome r =
        embedded({"record", "stuck0", image("a.iso", 32, 7).string(), "--buffers", "16", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const json out = json::parse(r.out, nullptr, false);
    EXPECT_EQ(out.value("recordingStatus", ""), "RECSTAT_COMPLETE") << r.out;
    EXPECT_EQ(out.value("closed", true), false) << r.out;
    EXPECT_NE(out.value("closeFailure", "").find("the drive was still busy after 900 s (02/04/08"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("closing the disc in stuck0"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, CloseSpeedCliTest, ::testing::ValuesIn(kMedia),
                         [](const auto& info) {
                             std::string name = info.param.medium;
                             std::erase(name, '-');
                             std::replace(name.begin(), name.end(), '+', 'P');
                             return name;
                         });

} // namespace
} // namespace kilnar_test
