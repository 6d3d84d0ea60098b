// Burn records that say only what happened, through kilnard and the CLI as a user meets them:
// a verify is noted only on the record of the job that recorded that source on that disc; a
// checksum-only job is recorded as one; a job is COMPLETE only when its disc was closed as
// asked, with the disc's state after it kept; the final count holds the last packet and a
// completed job shows no stale sense; and a verify of an appended session reads that session.
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;
using nlohmann::json;

constexpr double kTimeScale = 0.01;

class BurnTruthE2eTest : public RecordingE2eTest {
protected:
    json record(const std::string& id) {
        std::string document;
        EXPECT_EQ(client_->burn(id, document), 0u) << "burn record " << id;
        return json::parse(document, nullptr, false);
    }
    std::string lastIdOf(const std::string& target) {
        std::string id;
        EXPECT_EQ(client_->burnOf(target, id), 0u);
        return id;
    }
    // The record once `done` holds of it (the host sees a job's end within its poll interval).
    json recordWhen(const std::string& id, const std::function<bool(const json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json r = record(id);
        while (!done(r) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = record(id);
        }
        return r;
    }
    static bool Ended(const json& r) { return r.value("outcome", "") != "RECSTAT_IN_PROCESS"; }
};

// Another image on the recorder, and a verify while the job still records: neither is noted
// on the job's record; the verify of the job's own source is, on that record, and says so.
TEST_F(BurnTruthE2eTest, AVerifyIsNotedOnlyOnTheRecordOfTheJobThatRecordedItsSource) {
    // rec1 burns slowly enough that a verify runs while its job records.
    startHost(Recorder("rec0", "dvd+r") +
                  Recorder("rec1", "dvd+r",
                           "speed = " + std::to_string(uint64_t(400'000 * kTimeScale)) +
                               "\nbuffer = 65536\n"),
              kTimeScale);
    const Source mine = source("mine.iso", Pattern(64 * kUserBlock, 41));
    const Source other = source("other.iso", Pattern(64 * kUserBlock, 42));
    ASSERT_EQ(cli({"record", "rec0", mine.path.string()}).exitCode, 0);
    const std::string id = lastIdOf("rec0");

    const Outcome foreign = cli({"verify", "rec0", other.path.string()});
    EXPECT_EQ(foreign.exitCode, 1) << foreign.out << foreign.err;
    EXPECT_NE(foreign.err.find("job " + id + " recorded " + mine.objectName + ", not " +
                               other.objectName),
              std::string::npos)
        << foreign.err;
    EXPECT_TRUE(record(id)["verify"].is_null()) << record(id)["verify"];

    const Outcome own = cli({"verify", "rec0", mine.path.string()});
    ASSERT_EQ(own.exitCode, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("burn record " + id + ": identical"), std::string::npos) << own.out;
    EXPECT_EQ(record(id)["verify"]["result"], "identical");

    const Source slow = source("slow.iso", Pattern(16 * 64 * kUserBlock, 43));
    ASSERT_EQ(cli({"record", "rec1", slow.path.string(), "--no-wait"}).exitCode, 0);
    const std::string running = lastIdOf("rec1");
    const Outcome early = cli({"verify", "rec1", slow.path.string()});
    EXPECT_NE(early.exitCode, 0) << early.out;
    EXPECT_NE(early.err.find("job " + running + " is still recording"), std::string::npos)
        << early.err;
    const json ended = recordWhen(running, Ended);
    EXPECT_EQ(ended["outcome"], "RECSTAT_COMPLETE");
    EXPECT_TRUE(ended["verify"].is_null()) << "a verify during the job left " << ended["verify"];
}

TEST_F(BurnTruthE2eTest, AChecksumOnlyJobIsRecordedAsOneThatWroteNothing) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    const Source image = source("sum.iso", Pattern(64 * kUserBlock, 44));
    const Outcome people = cli({"record", "rec0", image.path.string(), "--checksum-only"});
    ASSERT_EQ(people.exitCode, 0) << people.out << people.err;
    EXPECT_NE(people.out.find("Checksummed 64 blocks"), std::string::npos) << people.out;
    EXPECT_EQ(people.out.find("Recorded"), std::string::npos) << people.out;
    const json r = recordWhen(lastIdOf("rec0"), Ended);
    EXPECT_EQ(r["outcome"], "CHECKSUMMED");
    EXPECT_EQ(r["driverOutcome"], "RECSTAT_COMPLETE");
    EXPECT_EQ(r["blocksWritten"], 0);
    EXPECT_EQ(r["blocksChecksummed"], 64);
    EXPECT_EQ(r["medium"]["after"]["status"], "blank");

    const Outcome machine =
        cli({"record", "rec0", image.path.string(), "--checksum-only", "--json"});
    ASSERT_EQ(machine.exitCode, 0) << machine.err;
    const json out = json::parse(machine.out);
    EXPECT_EQ(out["blocksWritten"], 0);
    EXPECT_EQ(out["blocksChecksummed"], 64);
    const std::string second = lastIdOf("rec0");
    (void)recordWhen(second, Ended);
    const Outcome shown = cli({"burns", "show", second});
    EXPECT_NE(shown.out.find("CHECKSUMMED, 64 blocks checksummed, nothing written"),
              std::string::npos)
        << shown.out;
}

// The close is the CLI's, after the job; the record believes the disc it reads after it.
TEST_F(BurnTruthE2eTest, AJobIsCompleteOnlyWhenItsDiscWasClosedAsAsked) {
    startHost(Recorder("rec0", "dvd+r") + Recorder("rec1", "dvd+r"), kTimeScale);
    const Source image = source("close.iso", Pattern(64 * kUserBlock, 45));

    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* status;
    } kClosed[] = {{"finalized", {}, "complete"}, {"left appendable", {"--multi"}, "appendable"}};
    for (const auto& c : kClosed) {
        std::vector<std::string> args = {"disc", "rec0", "blank"};
        ASSERT_EQ(cli(args).exitCode, 0);
        args = {"record", "rec0", image.path.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome recorded = cli(args);
        ASSERT_EQ(recorded.exitCode, 0) << c.name << ": " << recorded.out << recorded.err;
        const json r = record(lastIdOf("rec0"));
        EXPECT_EQ(r["outcome"], "RECSTAT_COMPLETE") << c.name << ": " << r.dump(2);
        EXPECT_EQ(r["medium"]["after"]["status"], c.status) << c.name;
        EXPECT_EQ(r["closing"]["asked"], c.options.empty() ? "disc" : "session") << c.name;
    }

    // The drive refuses the close: the CLI fails, and so does the record.
    std::string message;
    ASSERT_EQ(client_->setFaults("rec1", {"op=0x5B,sense=05/2C/00,times=10"}, message), 0u)
        << message;
    const Outcome refused = cli({"record", "rec1", image.path.string()});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    const std::string id = lastIdOf("rec1");
    const json r = record(id);
    EXPECT_EQ(r["outcome"], "CLOSE_FAILED") << r.dump(2);
    EXPECT_EQ(r["driverOutcome"], "RECSTAT_COMPLETE");
    EXPECT_FALSE(r["closing"]["why"].get<std::string>().empty());
    EXPECT_EQ(r["medium"]["after"]["status"], "appendable") << "read after the close";
    std::vector<kilnar::BurnSummary> list;
    ASSERT_EQ(client_->burns(list), 0u);
    EXPECT_EQ(list.back().outcome, "CLOSE_FAILED");
    // Noted once, by the job's starter.
    EXPECT_EQ(client_->noteClosing(id, {"disc", ""}), 0xC0000184u);
}

// 100 blocks make a last packet of 36; a long write waited out leaves 02/04/08 in the device's
// sense: the final count holds all 100 and the completed job shows no sense.
TEST_F(BurnTruthE2eTest, TheFinalCountHoldsTheLastPacketAndACompletedJobShowsNoStaleSense) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    std::string message;
    ASSERT_EQ(
        client_->setFaults("rec0", {"op=WRITE10,nth=2,sense=02/04/08", "tur-busy=2"}, message), 0u)
        << message;
    const Source image = source("count.iso", Pattern(100 * kUserBlock, 46));
    const Outcome recorded = cli({"record", "rec0", image.path.string(), "--json"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const json out = json::parse(recorded.out);
    EXPECT_EQ(out["blocksWritten"], 100);
    EXPECT_EQ(out["status"]["blocksWritten"], 100);
    EXPECT_EQ(out["status"]["blocksBeforeLastPacket"], 64);
    EXPECT_TRUE(out["status"]["sense"].is_null()) << out["status"];
    EXPECT_TRUE(out["status"]["senseData"].is_null()) << out["status"];

    const Outcome status = cli({"status", "rec0", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    const json shown = json::parse(status.out);
    EXPECT_EQ(shown["blocksWritten"], 100);
    EXPECT_EQ(shown["blocksBeforeLastPacket"], 64);
    EXPECT_TRUE(shown["sense"].is_null()) << shown;
    const Outcome people = cli({"status", "rec0"});
    EXPECT_NE(people.out.find("blocksWritten   100\n"), std::string::npos) << people.out;
    EXPECT_NE(people.out.find("senseData       none\n"), std::string::npos) << people.out;
    EXPECT_EQ(record(lastIdOf("rec0"))["blocksWritten"], 100);
}

// A source written while the job records it fails the job loudly, its disc left open and both
// digests kept; one renamed over meanwhile does not: the job reads the file it opened, which
// stays as it was.
TEST_F(BurnTruthE2eTest, ASourceWrittenWhileRecordedFailsTheJobOneRenamedOverDoesNot) {
    // About 2 MB/s: the job runs for seconds, the reader a few MiB ahead of the drive.
    startHost(Recorder("rec0", "dvd+r", "speed = 20000\nbuffer = 65536\n"), kTimeScale);
    const std::vector<uint8_t> original = Pattern(4096 * kUserBlock, 49);
    const struct {
        const char* name;
        bool overwrite; // else renamed over
    } kCases[] = {{"written behind and ahead of the reader", true}, {"renamed over", false}};
    for (const auto& c : kCases) {
        ASSERT_EQ(cli({"disc", "rec0", "blank"}).exitCode, 0);
        const Source image = source("moving.iso", original);
        // Written an hour ago: a write during the job moves its time, however coarse.
        fs::last_write_time(image.path, fs::last_write_time(image.path) - std::chrono::hours(1));
        Outcome recorded;
        // A queue of 16 packets: the reader stays about 2 MiB ahead of the drive.
        std::thread job([&] {
            recorded = cli({"record", "rec0", image.path.string(), "--buffers", "16"});
        });
        {
            kilnar::Device recorder = client_->open("rec0");
            (void)AwaitStatus(recorder, [](const RECORDING_STATUS& s) {
                return s.recordingStatus == RECSTAT_IN_PROCESS && s.blocksWritten >= 512;
            });
        }
        if (c.overwrite) {
            // 64 KiB the reader has read and 64 KiB it has not reached.
            std::fstream file(image.path, std::ios::in | std::ios::out | std::ios::binary);
            for (const std::streamoff at : {std::streamoff(0), std::streamoff(7 << 20)}) {
                file.seekp(at);
                file.write(std::string(64 << 10, '\xFF').data(), 64 << 10);
            }
        } else {
            const Source other = source("other.iso", Pattern(4096 * kUserBlock, 50));
            fs::rename(other.path, image.path);
        }
        job.join();
        const json r = recordWhen(lastIdOf("rec0"), Ended);
        const json& s = r["source"];
        if (c.overwrite) {
            EXPECT_EQ(recorded.exitCode, 1) << c.name << ": " << recorded.out << recorded.err;
            EXPECT_NE(recorded.err.find("changed while it was recorded"), std::string::npos)
                << recorded.err;
            EXPECT_EQ(r["outcome"], "SOURCE_CHANGED") << r.dump(2);
            EXPECT_EQ(s["changedWhileRead"], true);
            EXPECT_TRUE(s["sha256"].is_string() && s["sha256AtEnd"].is_string()) << s;
            EXPECT_NE(s["sha256"], s["sha256AtEnd"]);
            EXPECT_NE(s["sha256"], Sha256(original)) << "read partly before, partly after";
            EXPECT_EQ(r["medium"]["after"]["lastSession"], "incomplete") << "left open";
            const Outcome shown = cli({"burns", "show", r["id"]});
            EXPECT_NE(shown.out.find("  outcome      SOURCE_CHANGED"), std::string::npos)
                << shown.out;
            EXPECT_NE(shown.out.find("  written      while the job read it; the same bytes then: " +
                                     s["sha256AtEnd"].get<std::string>()),
                      std::string::npos)
                << shown.out;
            EXPECT_FALSE(r.contains("closing")) << "a disc of no one version is not closed";
        } else {
            EXPECT_EQ(recorded.exitCode, 0) << c.name << ": " << recorded.out << recorded.err;
            EXPECT_EQ(r["outcome"], "RECSTAT_COMPLETE") << r.dump(2);
            EXPECT_EQ(s["changedWhileRead"], false);
            EXPECT_EQ(s["sha256"], Sha256(original));
            EXPECT_EQ(s["sha256AtEnd"], Sha256(original));
        }
    }
}

// Two sessions, each from its own image: a verify reads the session of the job that recorded
// its source, or the one named, and notes only on that job's record.
struct AppendedCase {
    const char* medium;
};

void PrintTo(const AppendedCase& c, std::ostream* os) {
    *os << c.medium;
}

class AppendedSessionTest : public BurnTruthE2eTest,
                            public ::testing::WithParamInterface<AppendedCase> {};

TEST_P(AppendedSessionTest, VerifyReadsTheSessionThatRecordedItsSource) {
    startHost(Recorder("rec0", GetParam().medium), kTimeScale);
    const Source first = source("first.iso", Pattern(64 * kUserBlock, 47));
    const Source second = source("second.iso", Pattern(48 * kUserBlock, 48));
    const Outcome a = cli({"record", "rec0", first.path.string(), "--multi"});
    ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
    const std::string firstId = lastIdOf("rec0");
    const Outcome b = cli({"record", "rec0", second.path.string(), "--multi"});
    ASSERT_EQ(b.exitCode, 0) << b.out << b.err;
    const std::string secondId = lastIdOf("rec0");
    ASSERT_NE(firstId, secondId);

    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string noted; // "" for no note
    } kVerifies[] = {
        {{"verify", "rec0", second.path.string()}, 0, secondId},
        {{"verify", "rec0", first.path.string()}, 0, firstId},
        {{"verify", "rec0", second.path.string(), "--session", "2"}, 0, secondId},
        {{"verify", "rec0", first.path.string(), "--session", "1"}, 0, firstId},
        {{"verify", "rec0", first.path.string(), "--track", "1"}, 0, firstId},
        // The other image's session: different, and noted on neither record.
        {{"verify", "rec0", second.path.string(), "--session", "1"}, 1, ""},
    };
    for (const auto& v : kVerifies) {
        const Outcome verified = cli(v.args);
        std::string line;
        for (const auto& arg : v.args)
            line += arg + " ";
        EXPECT_EQ(verified.exitCode, v.exitCode) << line << "\n" << verified.out << verified.err;
        if (!v.noted.empty())
            EXPECT_NE(verified.out.find("burn record " + v.noted + ": identical"),
                      std::string::npos)
                << line << "\n"
                << verified.out << verified.err;
        else
            EXPECT_EQ(verified.out.find("burn record"), std::string::npos) << line << verified.out;
    }
    EXPECT_EQ(record(firstId)["verify"]["result"], "identical");
    EXPECT_EQ(record(secondId)["verify"]["result"], "identical");
    EXPECT_EQ(record(firstId)["verify"]["source"], first.objectName);
}

INSTANTIATE_TEST_SUITE_P(Media, AppendedSessionTest,
                         ::testing::Values(AppendedCase{"cd-r"}, AppendedCase{"dvd-r"},
                                           AppendedCase{"dvd+r"}),
                         [](const auto& info) {
                             std::string name = info.param.medium;
                             for (char& c : name)
                                 c = c == '-' ? 'M' : c == '+' ? 'P' : char(std::toupper(c));
                             return name;
                         });

} // namespace
} // namespace kilnar_test
