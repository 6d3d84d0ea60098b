// Before a job spends a disc: `kilnar record` against kilnard as a process, with each mistake a
// user makes (a source that is missing, unreadable to them, too big for the medium or not whole
// blocks; a recorder that does not exist, is busy, holds no disc or a closed one; a speed the
// drive does not have; no host at the socket). Each is refused in words with its exit status,
// kept for a program in --json, and no job starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "build_locations.h"
#include "cli_fixture.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the emulated media hold: CD-R 80 minutes from LBA -150, single-layer DVD-R and DVD+R.
constexpr uint64_t kCdFree = 359'849 + 150;
constexpr uint64_t kDvdMinusFree = 2'298'496;
constexpr uint64_t kDvdPlusFree = 2'295'104;

class PreburnCliTest : public KilnardCliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        // The test user reaches the socket and the images through the test's folder.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(volume());
        fs::permissions(volume(), fs::perms::owner_all | fs::perms::group_all |
                                      fs::perms::others_read | fs::perms::others_exec);
        std::ostringstream devices;
        devices << "[[volume]]\nletter = \"S\"\npath = \"" << volume().string() << "\"\n";
        for (const auto& [name, medium] : {std::pair{"cd0", "cd-r"},
                                           {"dvdm0", "dvd-r"},
                                           {"dvdp0", "dvd+r"},
                                           {"closed0", "dvd+r"},
                                           {"empty0", "none"}})
            devices << "[[device]]\nname = \"" << name << "\"\nkind = \"emulated-recorder\"\n"
                    << "medium = \"" << medium << "\"\n";
        // Each WRITE takes 100 s of the drive's time, a tenth of a second here: jobs that
        // stay busy while the commands below run.
        // Root's alone: the test user may not open it.
        devices << "[[device]]\nname = \"private0\"\nkind = \"emulated-recorder\"\n"
                << "medium = \"dvd+r\"\nmode = \"0600\"\n";
        for (const char* name : {"busy0", "slow0"})
            devices << "[[device]]\nname = \"" << name << "\"\nkind = \"emulated-recorder\"\n"
                    << "medium = \"dvd+r\"\n"
                    << "faults = [ { op = \"WRITE10\", delay_ms = 100000, times = 100000 } ]\n";
        startKilnard("time_scale = 0.001\n" +
                         (user_.made() ? "socket_group = \"" + user_.name() + "\"\n" : ""),
                     devices.str());
    }

    fs::path volume() const { return dir_ / "vol"; }

    // The CLI as the test user types it.
    Outcome asUser(std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(user_.command(args), dir_, {{"KILNAR_HOST", std::nullopt}});
    }

    // An image of `blocks` 2048-byte blocks that takes no room on this machine's disk.
    fs::path sparse(const std::string& name, uint64_t blocks) {
        const fs::path path = volume() / name;
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, blocks * 2048);
        return path;
    }

    fs::path image(const std::string& name, size_t blocks) {
        const fs::path path = volume() / name;
        std::ofstream(path, std::ios::binary) << std::string(blocks * 2048, 'p');
        return path;
    }

    size_t burnRecords() {
        const Outcome listed = kilnar({"burns", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return json::parse(listed.out, nullptr, false).size();
    }

    std::string discStatus(const std::string& device) {
        const Outcome info = kilnar({"info", device, "--json"});
        return json::parse(info.out, nullptr, false)["disc"].value("status", "none");
    }

    // Aborts the device's job and frees its pool once its threads have let go of it.
    void endJob(const std::string& device) {
        ASSERT_EQ(kilnar({"abort", device}).exitCode, 0);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kilnar({"cache", device, "free"}).exitCode != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << device << "'s pool stays held";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TestUser user_;
};

TEST_F(PreburnCliTest, EveryMistakeIsRefusedInWordsBeforeADiscIsSpent) {
    // closed0's disc is complete once a first job has closed it.
    ASSERT_EQ(kilnar({"record", "closed0", image("first.iso", 32).string()}).exitCode, 0);
    ASSERT_EQ(discStatus("closed0"), "complete");
    // busy0 runs a job that goes on while the table runs.
    const Outcome started =
        kilnar({"record", "busy0", image("long.iso", 1600).string(), "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

    const fs::path small = image("small.iso", 64);
    std::ofstream(volume() / "odd.iso") << std::string(1000, 'o');
    const size_t recordsBefore = burnRecords();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string words;           // on stderr, and as --json's "error"
        const char* statusName = ""; // in --json, when a request was refused
    };
    const Case cases[] = {
        {"missing", {"dvdp0", (volume() / "gone.iso").string()}, 1, "gone.iso: No such file"},
        {"not whole blocks",
         {"dvdp0", (volume() / "odd.iso").string()},
         1,
         "is 1000 bytes, not a whole number of 2048-byte blocks"},
        {"too big for a CD-R",
         {"cd0", sparse("cd.iso", kCdFree - 150 + 1).string()},
         1,
         "needs 360000 blocks (737.3 MB) on the disc in cd0, but the drive reports 359999 "
         "blocks (737.3 MB) free: put in a larger disc, make the image smaller, or give "
         "--overburn"},
        {"too big for a DVD-R by one block, padded to its ECC block",
         {"dvdm0", sparse("dvdm.iso", kDvdMinusFree + 1).string()},
         1,
         "needs 2298512 blocks (4707.4 MB, its last 16-block unit padded out) on the disc in "
         "dvdm0, but the drive reports 2298496 blocks (4707.3 MB) free"},
        {"too big for a DVD+R",
         {"dvdp0", sparse("dvdp.iso", kDvdPlusFree + 1).string()},
         1,
         "on the disc in dvdp0, but the drive reports 2295104 blocks (4700.4 MB) free"},
        {"unknown device",
         {"rec9", small.string()},
         1,
         "cannot open rec9: no such recorder; the host has cd0 (\\Device\\VeVaveru0), dvdm0 "
         "(\\Device\\VeVaveru1), dvdp0 (\\Device\\VeVaveru2), closed0 (\\Device\\VeVaveru3), "
         "empty0 (\\Device\\VeVaveru4), private0 (\\Device\\VeVaveru5), busy0 "
         "(\\Device\\VeVaveru6), slow0 (\\Device\\VeVaveru7)",
         "STATUS_OBJECT_NAME_NOT_FOUND"},
        {"busy",
         {"busy0", small.string()},
         1,
         "busy0 is busy: a recording job started by root (pid "},
        {"no medium",
         {"empty0", small.string()},
         1,
         "there is no disc in empty0: put in a blank disc (or an appendable one)"},
        {"closed disc",
         {"closed0", small.string()},
         1,
         "the disc in closed0 is complete (closed): nothing more can be recorded on it; put in "
         "a blank disc, or an appendable one"},
        {"too fast",
         {"dvdp0", small.string(), "--speed", "99x"},
         1,
         "--speed 137115 kB/s (99x) is faster than dvdp0 writes on its DVD+R: it offers 22160 kB/s "
         "(16x), 16620 kB/s (12x), 11080 kB/s (8x), 5540 kB/s (4x), 2770 kB/s (2x), 1385 kB/s "
         "(1x); give one of them, or leave --speed out for its fastest"},
        {"too slow",
         {"cd0", small.string(), "--speed", "1x"},
         1,
         "is slower than cd0 writes on its CD-R: it offers"},
        {"not a speed", {"dvdp0", small.string(), "--speed", "fast"}, 2, "is no speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"record"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome said = kilnar(args);
        EXPECT_EQ(said.exitCode, c.exitCode) << said.out << said.err;
        EXPECT_NE(said.err.find(c.words), std::string::npos) << said.err;
        EXPECT_EQ(said.out.find("Recording"), std::string::npos) << said.out;
        if (c.exitCode != 1)
            continue;
        args.push_back("--json");
        const Outcome program = kilnar(args);
        const json out = json::parse(program.out, nullptr, false);
        EXPECT_EQ(out.value("ok", true), false) << program.out;
        EXPECT_NE(out.value("error", "").find(c.words), std::string::npos) << program.out;
        EXPECT_EQ(out.value("statusName", ""), c.statusName) << program.out;
    }
    // A tower checks every recorder before any starts: one without a disc, one unknown and one
    // too small (a DVD+R for what fits on a DVD-R) stop them all, each said.
    const Outcome tower = kilnar(
        {"tower", (volume() / "dvdp.iso").string(), "dvdm0", "empty0", "rec9", "dvdp0", "--json"});
    EXPECT_EQ(tower.exitCode, 1) << tower.out << tower.err;
    for (const char* said :
         {"there is no disc in empty0", "cannot open rec9: no such recorder",
          "on the disc in dvdp0, but the drive reports 2295104 blocks (4700.4 MB) free",
          "no job started: 3 of 4 recorders cannot take"})
        EXPECT_NE(tower.err.find(said), std::string::npos) << said << "\n" << tower.err;
    EXPECT_EQ(json::parse(tower.out, nullptr, false).value("ok", true), false) << tower.out;

    // Nothing started: no job has a record of its own, and every disc is as it was.
    EXPECT_EQ(burnRecords(), recordsBefore);
    for (const char* device : {"cd0", "dvdm0", "dvdp0"})
        EXPECT_EQ(discStatus(device), "blank") << device;
    EXPECT_EQ(discStatus("closed0"), "complete");

    // --overburn starts the job when asked, and says plainly what it does.
    const Outcome overburn =
        kilnar({"record", "slow0", (volume() / "dvdp.iso").string(), "--overburn", "--no-wait"});
    EXPECT_EQ(overburn.exitCode, 0) << overburn.out << overburn.err;
    EXPECT_NE(overburn.err.find("overburn: " + (volume() / "dvdp.iso").string() +
                                " needs 2295120 blocks"),
              std::string::npos)
        << overburn.err;
    EXPECT_NE(overburn.err.find("; recording past the stated capacity as --overburn asks"),
              std::string::npos)
        << overburn.err;

    for (const char* device : {"busy0", "slow0"})
        endJob(device);
}

// The identity the driver reads the source with is the user's: a file the user cannot read
// is refused before the job, and so is a socket the user may not use.
TEST_F(PreburnCliTest, WhatAUserMayNotReadOrReachIsRefusedAsPermissionDenied) {
    if (!user_.made())
        GTEST_SKIP() << "no test user (useradd needs root)";
    const fs::path secret = image("secret.iso", 64);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const Outcome unreadable = asUser({"record", "dvdp0", secret.string()});
    EXPECT_EQ(unreadable.exitCode, 1) << unreadable.out << unreadable.err;
    EXPECT_NE(unreadable.err.find("permission denied: " + user_.name() + " cannot read " +
                                  secret.string() +
                                  " (its owner is root, its group root, its mode 0600), and the "
                                  "job reads it as you"),
              std::string::npos)
        << unreadable.err;
    EXPECT_EQ(discStatus("dvdp0"), "blank");

    // The same user records a file it may read.
    fs::permissions(secret, fs::perms::others_read, fs::perm_options::add);
    const Outcome readable = asUser({"record", "dvdp0", secret.string()});
    EXPECT_EQ(readable.exitCode, 0) << readable.out << readable.err;

    const Outcome closed = asUser({"record", "private0", secret.string()});
    EXPECT_EQ(closed.exitCode, 1) << closed.out << closed.err;
    EXPECT_NE(closed.err.find("cannot open private0: permission denied: its owner, group and "
                              "mode leave " +
                              user_.name() + " out"),
              std::string::npos)
        << closed.err;

    ASSERT_EQ(::chmod(socket_.c_str(), 0600), 0);
    const Outcome shut = asUser({"devices"});
    EXPECT_EQ(shut.exitCode, 1) << shut.out << shut.err;
    EXPECT_NE(shut.err.find("permission denied at kilnard's socket " + socket_ +
                            ": it admits root "
                            "and the group " +
                            user_.name() + " (mode 0600), not " + user_.name()),
              std::string::npos)
        << shut.err;
}

// Ctrl-C in the middle of a record through kilnard: the job is aborted, the command says what
// it left on the disc and how to go on, and ends as a shell's interrupted command ends.
TEST_F(PreburnCliTest, CtrlCMidRecordAbortsAndSaysWhatTheDiscHolds) {
    ChildProcess record({kilnar_build::kCli, "--host", socket_, "record", "slow0",
                         image("long.iso", 1600).string()},
                        dir_ / "record.err", {{"KILNAR_HOST", std::nullopt}});
    ASSERT_TRUE(record.started());
    // Once some blocks have reached the drive.
    for (auto line = record.readLine(); line; line = record.readLine())
        if (line->starts_with("[") && !line->starts_with("[......") &&
            line->find(" 0/1600 blocks") == std::string::npos)
            break;
    record.signal(SIGINT);
    while (record.readLine()) {
    }
    EXPECT_EQ(record.wait(), 130) << ReadFile(dir_ / "record.err");
    const std::string err = ReadFile(dir_ / "record.err");
    EXPECT_NE(err.find("the disc in slow0 holds an open track: track 1 of session 1, "),
              std::string::npos)
        << err;
    const Outcome closed = kilnar({"close", "slow0"});
    EXPECT_EQ(closed.exitCode, 0) << closed.out << closed.err;
    EXPECT_EQ(discStatus("slow0"), "complete");
}

// No host at the socket: the command says so, and so does its --json.
TEST_F(PreburnCliTest, NoHostAtTheSocketIsSaidSo) {
    const std::string nowhere = (dir_ / "nowhere.sock").string();
    const Outcome r =
        run({"--host", nowhere, "record", "dvdp0", image("a.iso", 16).string(), "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no host answered at " + nowhere + ": there is no socket"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(json::parse(r.out, nullptr, false).value("ok", true), false) << r.out;
}

} // namespace
} // namespace kilnar_test
