// `kilnar tower` and `kilnar top`: several recorders at once from one image, what a failing
// recorder does to the others, the admission check, and the live view on a real terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_locations.h"
#include "cli_fixture.h"
#include "pty_child.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Recorders that report 25 kB/s: at the host's time scale of 0.1 a job of a few hundred
// blocks burns in seconds, and four of them ask the image's disk for 1 MB/s of real time, which
// even a busy machine's disk delivers.
constexpr int kRecorderKilobytes = 25;

class TowerCliTest : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directories(volume());
    }

    fs::path volume() const { return dir_ / "vol"; }

    // Four DVD+R recorders rec0..rec3 with discs in memory, `faults` on rec2, and a cache
    // drive that reads `readRate` bytes per second when one is given.
    fs::path config(const std::string& faults = "", uint64_t readRate = 0, double timeScale = 0.1) {
        const fs::path file = dir_ / "tower.toml";
        std::ofstream out(file);
        out << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\ntime_scale = " << timeScale
            << "\n[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n";
        for (int i = 0; i < 4; ++i) {
            out << "[[device]]\nname = \"rec" << i << "\"\nkind = \"emulated-recorder\"\n"
                << "medium = \"dvd+r\"\nspeed = " << kRecorderKilobytes * 1000
                << "\nbuffer = 262144\n"; // an aborted job's flush drains it in a real second
            if (i == 2 && !faults.empty())
                out << "faults = [ " << faults << " ]\n";
        }
        out << "[[device]]\nname = \"cache\"\nkind = \"emulated-disk\"\n";
        if (readRate != 0)
            out << "read_rate = " << readRate << "\n";
        return file;
    }

    fs::path image(size_t blocks) {
        std::vector<char> bytes(blocks * 2048);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i / 2048 * 7 + i * 3);
        const fs::path path = volume() / "image.iso";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    Outcome tower(const fs::path& cfg, std::vector<std::string> args) {
        args.insert(args.begin(), {"--embedded", cfg.string(), "tower"});
        return run(std::move(args));
    }

    // The admission a job's burn record holds (null when it holds none).
    nlohmann::json admissionOf(const fs::path& cfg, const std::string& id) {
        const Outcome shown = run({"--embedded", cfg.string(), "burns", "show", id, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
        return nlohmann::json::parse(shown.out).value("admission", nlohmann::json());
    }

    // The newest burn record's id.
    std::string lastBurn(const fs::path& cfg) {
        const Outcome listed = run({"--embedded", cfg.string(), "burns", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
        const auto list = nlohmann::json::parse(listed.out);
        return list.empty() ? "" : list.back().at("id").get<std::string>();
    }

    static const std::vector<std::string> kAll;
};

const std::vector<std::string> TowerCliTest::kAll = {"rec0", "rec1", "rec2", "rec3"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(TowerCliTest, FourRecordersCompleteAndVerify) {
    const fs::path source = image(300);
    const Outcome json = tower(config(), Join({source.string(), "--verify", "--json"}, kAll));
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    const auto result = nlohmann::json::parse(json.out);
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("forced"), false);
    EXPECT_EQ(result.at("admission").at("fits"), true);
    EXPECT_EQ(result.at("admission").at("demandBytesPerSecond"), 4 * kRecorderKilobytes * 1000);
    ASSERT_EQ(result.at("jobs").size(), 4u);
    std::set<std::string> burnRecords;
    for (size_t i = 0; i < 4; ++i) {
        const auto& job = result.at("jobs")[i];
        SCOPED_TRACE(job.dump());
        EXPECT_EQ(job.at("recorder"), kAll[i]);
        EXPECT_EQ(job.at("recordingStatus"), "RECSTAT_COMPLETE");
        EXPECT_EQ(job.at("closed"), true);
        EXPECT_EQ(job.at("verified"), true);
        // Each disc has a record of its own, whose source and read-back digests agree.
        ASSERT_TRUE(job.contains("burnRecord"));
        burnRecords.insert(job.at("burnRecord").get<std::string>());
        EXPECT_EQ(job.at("burnVerify"), "identical");
        EXPECT_EQ(job.at("blocksWritten"), 300);
        EXPECT_EQ(job.at("writeSpeed").at("drive"), kRecorderKilobytes);
    }

    EXPECT_EQ(burnRecords.size(), 4u);

    // Without a terminal: plain lines, and at the end every row and the summary.
    const Outcome plain = tower(config(), Join({source.string(), "--verify"}, kAll));
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("admission: 4 recorders write 100 kB/s together"), std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("4 recorders: 0 running, 4 done, 0 failed\n"), std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("\033["), std::string::npos) << "no cursor movement off a terminal";
    for (const auto& name : kAll)
        EXPECT_TRUE(std::regex_search(plain.out, std::regex("\n" + name +
                                                            " +verified +\\[#{20}\\] "
                                                            "300/300")))
            << name << "\n"
            << plain.out;
}

// A write error on one recorder ends its job only: the others complete, and the summary
// names the failed disc with its status, sense and command.
TEST_F(TowerCliTest, ARecorderThatFailsEndsOnlyItsOwnJob) {
    const fs::path source = image(300);
    const std::string fault =
        R"({ op = "WRITE10", lba = "100-100", times = 100, sense = "03/0C/00" })";
    const Outcome r = tower(config(fault), Join({source.string(), "--verify"}, kAll));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("4 recorders: 0 running, 3 done, 1 failed (rec2: RECSTAT_WRITE_ERROR, "
                         "sense 03/0c/00 write error, failed command 2a"),
              std::string::npos)
        << r.out;
    for (const char* name : {"rec0", "rec1", "rec3"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + name + " +verified")))
            << name << "\n"
            << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nrec2 +failed")));

    const Outcome json = tower(config(fault), Join({source.string(), "--json"}, kAll));
    EXPECT_EQ(json.exitCode, 1);
    const auto result = nlohmann::json::parse(json.out);
    EXPECT_EQ(result.at("ok"), false);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(result.at("jobs")[i].at("ok"), i != 2) << result.dump(2);
    EXPECT_EQ(result.at("jobs")[2].at("recordingStatus"), "RECSTAT_WRITE_ERROR");
}

// The cache drive reads 75 kB/s (in its own time): four recorders at 25 kB/s are too many for
// it, one fits, and --force starts the four all the same, through the drive's lock.
TEST_F(TowerCliTest, TheAdmissionCheckWeighsTheRecordersAgainstTheCacheDrive) {
    const fs::path source = image(64);
    const fs::path cfg = config("", 75'000);
    const Outcome refused = tower(cfg, Join({source.string(), "--cache-drive", "cache"}, kAll));
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the source cannot keep up: 4 recorders write 100 kB/s together "
                               "(rec0 25 kB/s (drive), rec1 25 kB/s (drive)"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("from cache drive cache"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("; --force starts anyway"), std::string::npos) << refused.err;
    // The drive reads at most 75 kB/s, however slowly the machine measures it.
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(refused.err, figures,
                                  std::regex("at most (\\d) of them fit at these speeds, or all 4 "
                                             "at (\\d+) kB/s each")))
        << refused.err;
    EXPECT_LE(std::stoi(figures[1]), 3);
    EXPECT_LE(std::stoi(figures[2]), 18);
    EXPECT_EQ(refused.out.find("recording"), std::string::npos) << "no job started";

    const Outcome fitting = tower(cfg, {source.string(), "rec0", "--cache-drive", "cache"});
    EXPECT_EQ(fitting.exitCode, 0) << fitting.out << fitting.err;
    EXPECT_NE(fitting.out.find("admission: 1 recorder writes 25 kB/s"), std::string::npos)
        << fitting.out;
    const auto fitted = admissionOf(cfg, lastBurn(cfg));
    EXPECT_EQ(fitted.value("fits", false), true) << fitted.dump();
    EXPECT_EQ(fitted.value("forced", true), false) << fitted.dump();

    const Outcome forced =
        tower(cfg, Join({source.string(), "--cache-drive", "cache", "--force", "--json"}, kAll));
    EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
    EXPECT_NE(forced.err.find("starting anyway (--force)"), std::string::npos) << forced.err;
    const auto result = nlohmann::json::parse(forced.out);
    EXPECT_EQ(result.at("forced"), true);
    EXPECT_EQ(result.at("admission").at("fits"), false);
    for (const auto& job : result.at("jobs")) {
        EXPECT_EQ(job.at("recordingStatus"), "RECSTAT_COMPLETE") << job.dump();
        // Each disc's record says it started against the check, with the figures.
        const auto noted = admissionOf(cfg, job.at("burnRecord"));
        EXPECT_EQ(noted.value("forced", false), true) << noted.dump();
        EXPECT_EQ(noted.value("fits", true), false) << noted.dump();
        EXPECT_EQ(noted.value("demandBytesPerSecond", 0), 4 * kRecorderKilobytes * 1000);
        EXPECT_LE(noted.value("sourceBytesPerSecond", 1'000'000), 75'000);
    }
}

// A record onto a recorder bound to the cache drive is checked the same way: a speed the
// drive cannot feed is refused with the figures, and --force records all the same.
TEST_F(TowerCliTest, ARecordThroughTheCacheDriveIsCheckedToo) {
    const fs::path source = image(64);
    const fs::path slow = dir_ / "slow.toml";
    fs::copy_file(config("", 10'000), slow);
    const fs::path cfg = config("", 75'000);
    const auto record = [&](const fs::path& host, std::vector<std::string> more) {
        std::vector<std::string> args = {"--embedded",    host.string(),   "record", "rec0",
                                         source.string(), "--cache-drive", "cache"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    };
    const Outcome refused = record(slow, {"--speed", "25"});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the source cannot keep up: 1 recorder writes 25 kB/s together "
                               "(rec0 25 kB/s (asked))"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("Recording"), std::string::npos) << refused.out;

    const Outcome fitting = record(cfg, {});
    EXPECT_EQ(fitting.exitCode, 0) << fitting.out << fitting.err;
    EXPECT_NE(fitting.out.find("admission: 1 recorder writes 25 kB/s together"), std::string::npos)
        << fitting.out;
    EXPECT_NE(fitting.out.find("with the disc request"), std::string::npos) << fitting.out;

    const Outcome forced = record(slow, {"--speed", "25", "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
    EXPECT_NE(forced.err.find("starting anyway (--force)"), std::string::npos) << forced.err;
    EXPECT_NE(forced.out.find("RECSTAT_COMPLETE"), std::string::npos) << forced.out;
    const Outcome shown = run({"--embedded", slow.string(), "burns", "show", lastBurn(slow)});
    EXPECT_NE(shown.out.find("admission    started with --force: 1 recorder writes 25 kB/s"),
              std::string::npos)
        << shown.out << shown.err;
}

// On a terminal the rows are redrawn in place; Ctrl-C aborts every job, each waits for its
// final status, and the cursor is shown again.
TEST_F(TowerCliTest, OnATerminalTheViewRedrawsInPlaceAndCtrlCAbortsEveryJob) {
    // Some 1600 s of burning at 25 kB/s, far more than the drive's buffer holds: the jobs are
    // still writing when the key comes (a job whose last packet is in the drive completes).
    const fs::path source = image(20000);
    PtyChild child(Join(
        {kilnar_build::kCli, "--embedded", config().string(), "tower", source.string()}, kAll));
    ASSERT_TRUE(child.started());
    // Two pictures of all four rows recording: the second drawn over the first.
    ASSERT_TRUE(child.readUntil([](const std::string& s) {
        const auto moved = s.find("\033[5A");
        return moved != std::string::npos &&
               s.find("rec3       recording", moved) != std::string::npos;
    })) << child.screen();
    child.type("\x03");
    EXPECT_EQ(child.wait(), 130) << child.screen();
    const std::string& screen = child.screen();
    const size_t hidden = screen.rfind("\033[?25l");
    const size_t shown = screen.rfind("\033[?25h");
    ASSERT_NE(shown, std::string::npos) << screen;
    EXPECT_TRUE(hidden == std::string::npos || hidden < shown);
    EXPECT_NE(screen.find("4 recorders: 0 running, 0 done, 4 failed (rec0: RECSTAT_ABORTED"),
              std::string::npos)
        << screen;
    for (const auto& name : kAll)
        EXPECT_TRUE(std::regex_search(screen, std::regex(name + " +aborted"))) << name;
    // Each says what it left on its disc (the summary's first, within the terminal's width).
    EXPECT_NE(screen.find("failed (rec0: RECSTAT_ABORTED; the disc in rec0 "), std::string::npos)
        << screen;
}

} // namespace
} // namespace kilnar_test
