// The kilnar CLI against a running kilnard, the way it is used on a machine: one host, many
// commands, each seeing what the ones before it changed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_locations.h"
#include "cli_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// Starts a fresh kilnard for each test and drives it with separate CLI processes over a Unix
// socket, so that a change made by one command has to live in the host to be seen by the next.
// SetUp writes the configuration and starts the host; the tests then send commands through
// remote(), or start a ChildProcess themselves where a command must keep running beside others.
// Exit codes, printed text and JSON are the evidence. TearDown stops the host and requires exit
// code 0, so a test can also fail after its own checks have passed.
class CliDaemonTest : public CliFixture {
protected:
    void SetUp() override {
        // The base creates dir_, and the socket, the configuration and the host's root are all
        // placed under it, so this has to run first.
        CliFixture::SetUp();
        socket_ = (dir_ / "kilnard.sock").string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the host is started on it.
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\ntime_scale = 0.001\n"
            << kTestDevices;
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }

    // GoogleTest calls this even after a fatal failure in SetUp, when daemon_ may still be null;
    // hence the check.
    void TearDown() override {
        if (daemon_) {
            // Whatever the test did, the host stops cleanly and its verifier finds nothing.
            daemon_->signal(SIGTERM);
            // The wait comes before the base's TearDown because that deletes the folder holding
            // the host's root, its socket and the error file quoted here.
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
            daemon_.reset();
        }
        CliFixture::TearDown();
    }

    // Puts the socket option in front of the command; run() then puts the CLI's path in front of
    // that and returns once the process has ended.
    Outcome remote(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", socket_});
        return run(std::move(args));
    }

    // Asks the host anew on each call, so the list reflects the commands that have finished by
    // then.
    nlohmann::json devices() {
        const Outcome r = remote({"devices", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false).value("devices", nlohmann::json());
    }

    // The result points into the array passed in and is valid only as long as that array. Callers
    // that read fields keep the list in a variable; a temporary will do where the pointer is
    // merely compared with null.
    static const nlohmann::json* Target(const nlohmann::json& devices, const std::string& name) {
        for (const auto& device : devices)
            if (device.at("target") == name)
                return &device;
        return nullptr;
    }

    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Sends the same kind of request by both routes to the host, then passes data through it in each
// direction.
TEST_F(CliDaemonTest, CommandsReachTheDaemonThroughTheSocketOrTheEnvironment) {
    const Outcome byOption =
        remote({"ioctl", "rec0", "IOCTL_CDRECORDER_QUERY_PARAMETERS", "--out-len", "20", "--json"});
    ASSERT_EQ(byOption.exitCode, 0) << byOption.err;
    EXPECT_EQ(nlohmann::json::parse(byOption.out).at("information"), 20);
    // Codes of others: the port answers its own; a CD-ROM code the driver does not take.
    const Outcome portCode = remote({"ioctl", "rec0", "IOCTL_SCSI_GET_ADDRESS", "--out-len", "8"});
    EXPECT_EQ(portCode.exitCode, 0) << portCode.out << portCode.err;
    EXPECT_NE(portCode.out.find("information 8\n"), std::string::npos) << portCode.out;
    const Outcome cdromCode =
        remote({"ioctl", "rec0", "IOCTL_CDROM_READ_TOC", "--out-len", "32", "--json"});
    // A refused request still prints its JSON on stdout, so the status can be read although the
    // exit code is 1.
    EXPECT_EQ(cdromCode.exitCode, 1) << cdromCode.err;
    EXPECT_EQ(nlohmann::json::parse(cdromCode.out).at("status_name"), "STATUS_NOT_IMPLEMENTED");

    // No --host here: run() removes KILNAR_HOST only when the caller has not set it, so this value
    // reaches the CLI.
    const Outcome byEnvironment = run({"devices", "--json"}, {{"KILNAR_HOST", socket_}});
    ASSERT_EQ(byEnvironment.exitCode, 0) << byEnvironment.err;
    EXPECT_EQ(nlohmann::json::parse(byEnvironment.out).at("devices").size(), 2u);

    // The pass-through's buffer crosses the socket both ways.
    std::ofstream(dir_ / "block.bin", std::ios::binary) << std::string(2048, 'z');
    // The CDB is a WRITE(10): opcode 2a, four bytes of LBA (0), then a length of 0001 block, which
    // matches the 2048 bytes in the file. Opcode 28 below is the READ(10) of the same block.
    const Outcome written = remote(
        {"scsi", "0", "2a 00 00000000 00 0001 00", "--write", (dir_ / "block.bin").string()});
    EXPECT_EQ(written.exitCode, 0) << written.out << written.err;
    const Outcome read =
        remote({"scsi", "0", "28 00 00000000 00 0001 00", "--read", "2048", "--json"});
    ASSERT_EQ(read.exitCode, 0) << read.out << read.err;
    std::string hex;
    // The JSON gives data as two hex digits a byte, so 2048 bytes are expected as 4096 characters.
    for (int i = 0; i < 2048; ++i)
        hex += "7a"; // 'z'
    EXPECT_EQ(nlohmann::json::parse(read.out).at("data"), hex);
}

// Follows one device from plugging to unplugging, and repeats both commands to see that the second
// attempt is refused.
TEST_F(CliDaemonTest, PlugAndUnplugChangeWhatTheHostLists) {
    std::ofstream(dir_ / "more.toml") << R"(
[[device]]
name = "rec1"
kind = "emulated-recorder"
medium = "cd-r"
)";
    const Outcome plugged = remote({"plug", (dir_ / "more.toml").string()});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    // The two configured devices hold the numbers 0 and 1, so the plugged one gets 2.
    EXPECT_NE(plugged.out.find("plugged rec1 as \\Device\\VeVaveru2"), std::string::npos)
        << plugged.out;
    auto list = devices();
    const auto* rec1 = Target(list, "rec1");
    ASSERT_NE(rec1, nullptr) << list.dump();
    EXPECT_EQ(rec1->at("state"), "started");
    EXPECT_EQ(rec1->at("kind"), "recorder");

    // The same file again: a target name can be in use once, and the error has to name the one
    // that clashes.
    const Outcome again = remote({"plug", (dir_ / "more.toml").string()});
    EXPECT_EQ(again.exitCode, 1) << "the name is taken";
    EXPECT_NE(again.err.find("rec1"), std::string::npos) << again.err;

    const Outcome unplugged = remote({"unplug", "rec1"});
    EXPECT_EQ(unplugged.exitCode, 0) << unplugged.err;
    EXPECT_EQ(Target(devices(), "rec1"), nullptr);
    // The first unplug released the name, so the second finds nothing to act on and reports the
    // status for an unknown object.
    const Outcome unknown = remote({"unplug", "rec1"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << unknown.err;
}

// Sets a fault rule in the running host, meets it with a write, clears it, and finally offers a
// rule that cannot be parsed.
TEST_F(CliDaemonTest, FaultRulesTakeHoldAndGoAway) {
    std::ofstream(dir_ / "block.bin", std::ios::binary) << std::string(2048, 'f');
    const std::string block = (dir_ / "block.bin").string();
    // The LBA field is 00000005, the one block covered by the range 5-5 in the rule below.
    const std::vector<std::string> writeAt5 = {"scsi", "0", "2a 00 00000005 00 0001 00", "--write",
                                               block};

    const Outcome set = remote({"fault", "rec0", "op=WRITE10,lba=5-5,sense=03/0C/00"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const Outcome faulted = remote(writeAt5);
    EXPECT_EQ(faulted.exitCode, 1) << faulted.out;
    // The rule spells its sense with a capital C, but the CLI prints the digits in lower case, so
    // the search text must too.
    EXPECT_NE(faulted.out.find("key/asc/ascq 03/0c/00"), std::string::npos) << faulted.out;

    const Outcome cleared = remote({"fault", "rec0", "--clear"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    const Outcome clean = remote({"scsi", "0", "2a 00 00000000 00 0001 00", "--write", block});
    EXPECT_EQ(clean.exitCode, 0) << clean.out;

    const Outcome bad = remote({"fault", "rec0", "op=WRITE10,colour=red,sense=03/0C/00"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("colour"), std::string::npos) << "the bad key is named: " << bad.err;
}

// The steps run in table order on one device, and each row starts from the state the row above
// left.
TEST_F(CliDaemonTest, PlugAndPlayStepsOnADevice) {
    struct Case {
        std::string step;
        int exitCode;
        std::string state; // of rec0 afterwards
    };
    // A query leaves the device started and its cancel takes the query back. After "remove" the
    // start in the last row has to bring the same device up again, so the rows cannot be reordered
    // freely.
    const Case cases[] = {
        {"query-remove", 0, "started"}, {"cancel-remove", 0, "started"},
        {"query-stop", 0, "started"},   {"cancel-stop", 0, "started"},
        {"remove", 0, "removed"},       {"start", 0, "started"},
    };
    for (const auto& c : cases) {
        const Outcome r = remote({"pnp", "rec0", c.step});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.step << "\n" << r.out << r.err;
        const auto list = devices();
        const auto* rec0 = Target(list, "rec0");
        // A removed device is still listed, with its state changed; it is unplugging that takes it
        // off the list.
        ASSERT_NE(rec0, nullptr) << c.step;
        EXPECT_EQ(rec0->at("state"), c.state) << c.step;
    }
    const Outcome nobody = remote({"pnp", "7", "remove"});
    EXPECT_EQ(nobody.exitCode, 1) << nobody.out;
}

// Writes two blocks, exports the disc in both formats and blanks it, reading the disc's state
// after the write and after the blanking.
TEST_F(CliDaemonTest, ADiscIsExportedAsWrittenAndBlanked) {
    std::string blocks;
    // One block of 'a' and one of 'b': with equal contents, swapped or repeated blocks in the
    // export would go unnoticed.
    for (int i = 0; i < 2; ++i)
        blocks += std::string(2048, char('a' + i));
    std::ofstream(dir_ / "blocks.bin", std::ios::binary) << blocks;
    const Outcome written = remote(
        {"scsi", "rec0", "2a 00 00000000 00 0002 00", "--write", (dir_ / "blocks.bin").string()});
    ASSERT_EQ(written.exitCode, 0) << written.out;

    const Outcome info = remote({"disc", "rec0", "info", "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out).at("state"), "appendable");
    const Outcome shown = remote({"disc", "rec0", "info"});
    EXPECT_NE(shown.out.find("medium: dvd+r"), std::string::npos) << shown.out;

    const auto iso = dir_ / "disc.iso";
    const Outcome exported = remote({"disc", "rec0", "export", "--iso", iso.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const std::string image = ReadFile(iso);
    // The image may be longer than what was written, so the size is a lower bound and the
    // comparison covers the first 4096 bytes.
    ASSERT_GE(image.size(), blocks.size());
    EXPECT_EQ(image.substr(0, blocks.size()), blocks);

    const auto bin = dir_ / "disc.bin", cue = dir_ / "disc.cue";
    const Outcome binCue =
        remote({"disc", "rec0", "export", "--bin", bin.string(), "--cue", cue.string()});
    ASSERT_EQ(binCue.exitCode, 0) << binCue.err;
    EXPECT_TRUE(fs::exists(bin));
    EXPECT_NE(ReadFile(cue).find("TRACK"), std::string::npos) << ReadFile(cue);

    const Outcome blanked = remote({"disc", "rec0", "blank"});
    ASSERT_EQ(blanked.exitCode, 0) << blanked.err;
    const Outcome after = remote({"disc", "rec0", "info", "--json"});
    EXPECT_EQ(nlohmann::json::parse(after.out).at("state"), "blank");

    const Outcome notARecorder = remote({"disc", "cache", "export", "--iso", iso.string()});
    EXPECT_EQ(notARecorder.exitCode, 1);
}

TEST_F(CliDaemonTest, AFollowShowsNewEventsAndEndsCleanlyOnCtrlC) {
    // Started directly because remote() returns only after the process has ended, and a follow
    // runs until it is interrupted.
    ChildProcess follow({kilnar_build::kCli, "--host", socket_, "events", "--follow", "--json"},
                        dir_ / "follow.err");
    ASSERT_TRUE(follow.started());
    // What the log held already comes first: the two devices' start entries.
    for (int i = 0; i < 2; ++i) {
        const auto line = follow.readLine();
        ASSERT_TRUE(line.has_value()) << ReadFile(dir_ / "follow.err");
        EXPECT_EQ(nlohmann::json::parse(*line).at("source"), "Kilnar") << *line;
    }
    // A device plugged now is seen by the follow as it starts.
    std::ofstream(dir_ / "more.toml") << "[[device]]\nname = \"rec1\"\nkind = "
                                         "\"emulated-recorder\"\n";
    // The two lines read above show that the follow is already connected, so the entry for this
    // device has to reach it while it is running.
    ASSERT_EQ(remote({"plug", (dir_ / "more.toml").string()}).exitCode, 0);
    bool seen = false;
    // Entries of other devices may come in between and are skipped; if the output ends first, the
    // ASSERT stops the loop.
    while (!seen) {
        const auto line = follow.readLine();
        ASSERT_TRUE(line.has_value()) << "the new device's entry never came";
        seen = nlohmann::json::parse(*line).at("device") == "\\Device\\VeVaveru2";
    }
    follow.signal(SIGINT);
    EXPECT_EQ(follow.wait(), 0) << ReadFile(dir_ / "follow.err");
    EXPECT_EQ(ReadFile(dir_ / "follow.err"), "");
}

TEST_F(CliDaemonTest, ACacheDriveLockHeldByOneProcessHoldsUpAnothersUntilUnlocked) {
    // One record for drive D, and both devices bound to it: the lock is the record's.
    for (const auto& step :
         std::vector<std::vector<std::string>>{{"cachedrive", "create", "cache", "D", "1"},
                                               {"cachedrive", "bind", "cache", "D"},
                                               {"cachedrive", "bind", "rec0", "d"}}) {
        const Outcome r = remote(step);
        ASSERT_EQ(r.exitCode, 0) << step[1] << "\n" << r.out << r.err;
    }
    // Process A, an administrator, takes the lock and keeps it: it stays taken after A ends.
    const Outcome locked = remote({"cachedrive", "lock", "cache", "--keep"});
    ASSERT_EQ(locked.exitCode, 0) << locked.out << locked.err;
    EXPECT_NE(locked.out.find("cache: cache drive locked, until an unlock"), std::string::npos)
        << locked.out;

    // Process B asks for it through the other device and waits.
    ChildProcess waiter(
        {kilnar_build::kCli, "--host", socket_, "cachedrive", "lock", "rec0", "--keep"},
        dir_ / "waiter.err");
    ASSERT_TRUE(waiter.started());
    EXPECT_EQ(waiter.readLine(), "rec0: locking the bound cache drive")
        << ReadFile(dir_ / "waiter.err");
    // A full round trip through the host and the same device later, B is still waiting. (No
    // ASSERT until the unlock: a failure must not leave B's request stuck in the driver.)
    const Outcome meanwhile = remote({"status", "rec0"});
    EXPECT_EQ(meanwhile.exitCode, 0) << meanwhile.err;
    EXPECT_FALSE(waiter.hasEnded())
        << "the second lock returned while the first was held: " << ReadFile(dir_ / "waiter.err");

    // A gives the lock back; B's lock returns with success and B holds it now.
    const Outcome unlocked = remote({"cachedrive", "unlock", "cache"});
    EXPECT_EQ(unlocked.exitCode, 0) << unlocked.out << unlocked.err;
    EXPECT_EQ(waiter.readLine(), "rec0: cache drive locked, until an unlock")
        << ReadFile(dir_ / "waiter.err");
    EXPECT_EQ(waiter.wait(), 0) << ReadFile(dir_ / "waiter.err");
    EXPECT_EQ(remote({"cachedrive", "unlock", "rec0"}).exitCode, 0);

    // Once a record exists, a letter none serves is refused, and the device is left unbound.
    const Outcome unserved = remote({"cachedrive", "bind", "rec0", "E"});
    EXPECT_EQ(unserved.exitCode, 1);
    EXPECT_NE(unserved.err.find("STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << unserved.err;
    const Outcome unbound = remote({"cachedrive", "lock", "rec0"});
    EXPECT_EQ(unbound.exitCode, 1);
    EXPECT_NE(unbound.err.find("STATUS_UNSUCCESSFUL"), std::string::npos) << unbound.err;
}

// A job started without waiting goes on in the host: another process watches it, a third asks
// for the abort, and the watch ends with the job's final status.
TEST_F(CliDaemonTest, AJobLeftRunningIsWatchedAndAbortedFromOtherProcesses) {
    // A second host whose recorder writes at 1x DVD speed on the real clock, so the job
    // outlasts the commands below by far.
    const fs::path volume = dir_ / "vol";
    fs::create_directories(volume);
    const std::string slowSocket = (dir_ / "slow.sock").string();
    std::ofstream(dir_ / "slow.toml")
        << "[host]\nroot = \"" << (dir_ / "slow-root").string() << "\"\nsocket = \"" << slowSocket
        << "\"\ntime_scale = 1.0\n"
        << "[[volume]]\nletter = \"S\"\npath = \"" << volume.string() << "\"\n"
        << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
        << "speed = \"1x\"\n";
    auto slow = StartKilnard(kilnar_build::kHost, dir_ / "slow.toml", dir_ / "slow.err");
    ASSERT_NE(slow, nullptr) << ReadFile(dir_ / "slow.err");
    const auto onSlow = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", slowSocket});
        return run(std::move(args));
    };
    std::ofstream(volume / "image.iso", std::ios::binary) << std::string(16384 * 2048, 'k');

    const Outcome started =
        onSlow({"record", "rec0", (volume / "image.iso").string(), "--no-wait", "--buffers", "16"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Job started with 16 cache buffers"), std::string::npos)
        << started.out;

    ChildProcess watch(
        {kilnar_build::kCli, "--host", slowSocket, "status", "rec0", "--watch", "--json"},
        dir_ / "watch.err");
    ASSERT_TRUE(watch.started());
    const auto first = watch.readLine();
    ASSERT_TRUE(first) << ReadFile(dir_ / "watch.err");
    const auto running = nlohmann::json::parse(*first, nullptr, false);
    EXPECT_EQ(running.value("recordingStatus", ""), "RECSTAT_IN_PROCESS") << *first;
    EXPECT_EQ(running.value("queueCapacity", 0), 16) << *first;

    const Outcome aborted = onSlow({"abort", "rec0"});
    EXPECT_EQ(aborted.exitCode, 0) << aborted.err;
    EXPECT_EQ(aborted.out, "rec0: abort requested; the job was RECSTAT_IN_PROCESS\n");
    std::string last = *first;
    for (auto line = watch.readLine(); line; line = watch.readLine())
        last = *line;
    EXPECT_EQ(watch.wait(), 0) << ReadFile(dir_ / "watch.err");
    const auto ended = nlohmann::json::parse(last, nullptr, false);
    EXPECT_EQ(ended.value("recordingStatus", ""), "RECSTAT_ABORTED") << last;
    EXPECT_TRUE(ended.value("bAbortRequest", false)) << last;
    EXPECT_LT(ended.value("blocksWritten", 16384), 16384) << last;

    // The pool is freed once the job's threads have let go of it: the writer still empties
    // the drive's buffer onto the disc at 1x after the job says it was aborted, which takes
    // seconds, so the tries are bounded by time, not by a count a fast machine runs through.
    Outcome freed;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        freed = onSlow({"cache", "rec0", "free"});
        if (freed.exitCode == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < giveUp);
    EXPECT_EQ(freed.exitCode, 0) << freed.out << freed.err;
    slow->signal(SIGTERM);
    EXPECT_EQ(slow->wait(), 0) << ReadFile(dir_ / "slow.err");
}

} // namespace
} // namespace kilnar_test
