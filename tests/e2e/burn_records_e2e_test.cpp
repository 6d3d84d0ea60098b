// kilnard's burn records through a kilnard process: a record for a job that completed, one
// that failed on a WRITE (naming the command and its sense), one that was aborted, and one
// whose client was killed; records survive a restart of kilnard; a user who may not open the
// device neither lists nor reads them; `kilnar burns show` prints a record readably and as
// stored, with the verify's digest compared with the source's.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;
using nlohmann::json;

// Runs jobs on an emulated recorder and checks the JSON record the host keeps of each. A test
// starts the host, runs a job to its end through the client library, a forked process or the CLI,
// and then fetches the record by way of the device's name. The record can lag behind the job's
// final status, so it is polled for and not read once. Forked clients report through exit codes, a
// different one for each step that can fail, which the parent then checks.
constexpr double kTimeScale = 0.01;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusInvalidDeviceState = 0xC0000184;

class OneCore {
public:
    OneCore() {
        if (sched_getaffinity(0, sizeof(before_), &before_) != 0)
            return;
        int core = 0;
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &before_))
            ++core;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCore() {
        if (pinned_)
            (void)sched_setaffinity(0, sizeof(before_), &before_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    [[nodiscard]] bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// Adds the two steps the tests here share: building a one-track job from bytes, and waiting for
// the finished record of a device's last job.
class BurnRecordE2eTest : public RecordingE2eTest {
protected:
    // The record of the device's last job once the host has seen the job end (its source digest
    // comes when the reader lets go of the file, which may be just after).
    json endedRecordOf(const std::string& target, bool withDigest = true) {
        std::string id;
        EXPECT_EQ(client_->burnOf(target, id), 0u);
        EXPECT_FALSE(id.empty()) << "no burn record of " << target;
        // The loop tests the deadline after a fetch, so the record is read at least once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json record;
        do {
            std::string document;
            EXPECT_EQ(client_->burn(id, document), 0u);
            // With exceptions off, a text that does not parse gives a discarded value, which is no
            // object, so the loop simply tries again.
            record = json::parse(document, nullptr, false);
            // An end time alone is not enough when the caller wants the digest: bytesRead stays
            // null until the source is accounted for. Callers whose job fails or is aborted pass
            // false and leave the digest unchecked.
            if (record.is_object() && record["ended"].is_string() &&
                (!withDigest || !record["source"]["bytesRead"].is_null()))
                return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        // The last document is still returned, so the caller's own checks run on it after this
        // failure.
        ADD_FAILURE() << "the record did not end: " << record.dump(2);
        return record;
    }

    Job imageJob(const std::vector<uint8_t>& bytes, const std::string& name = "image.iso") {
        Job job;
        job.objectName = source(name, bytes).objectName;
        // The track's length is a whole number of blocks: bytes beyond the last full block would
        // not be counted, so callers pass multiples of kUserBlock.
        job.tracks = {TrackRecord{1, 2048, 0, 0, uint32_t(bytes.size() / kUserBlock)}};
        return job;
    }
};

TEST_F(BurnRecordE2eTest, ACompletedJobIsRecordedWithItsSourceDigestAndSurvivesARestart) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    const std::vector<uint8_t> bytes = Pattern(3 * 64 * kUserBlock, 21);
    const Job job = imageJob(bytes);
    {
        // The device object lives only in this block and is gone before the record is read. The 20
        // comes back below as cacheBuffers.
        kilnar::Device recorder = startEx2("rec0", job, 20);
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    }
    const json record = endedRecordOf("rec0");
    EXPECT_EQ(record["outcome"], "RECSTAT_COMPLETE");
    EXPECT_EQ(record["source"]["name"], job.objectName);
    EXPECT_EQ(record["source"]["size"], bytes.size());
    EXPECT_EQ(record["source"]["bytesRead"], bytes.size());
    EXPECT_EQ(record["source"]["sha256"], Sha256(bytes));
    EXPECT_EQ(record["job"]["request"], "RECORD_DISC_EX2");
    EXPECT_EQ(record["job"]["cacheBuffers"], 20);
    ASSERT_EQ(record["job"]["tracks"].size(), 1u);
    EXPECT_EQ(record["job"]["tracks"][0]["blocks"], 3 * 64);
    EXPECT_EQ(record["job"]["tracks"][0]["blockSize"], 2048);
    EXPECT_EQ(record["recorder"]["target"], "rec0");
    EXPECT_EQ(record["recorder"]["transport"], "emulated-recorder");
    EXPECT_FALSE(record["recorder"]["vendor"].get<std::string>().empty());
    EXPECT_EQ(record["medium"]["before"]["status"], "blank");
    EXPECT_EQ(record["medium"]["after"]["status"], "appendable");
    EXPECT_EQ(record["blocksWritten"], 3 * 64);
    EXPECT_EQ(record["underruns"], 0);
    // A job without an error has no failure member at all, not a null one.
    EXPECT_FALSE(record.contains("failure"));
    EXPECT_TRUE(record["started"].is_string());

    // kilnard again, on the same root: the record is still there, as it was.
    stopHost();
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    std::vector<kilnar::BurnSummary> list;
    ASSERT_EQ(client_->burns(list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, record["id"]);
    EXPECT_EQ(list[0].outcome, "RECSTAT_COMPLETE");
    EXPECT_EQ(list[0].source, job.objectName);
    std::string document;
    ASSERT_EQ(client_->burn(list[0].id, document), 0u);
    // This compares the whole document, so a single member changed by the restart fails the test.
    EXPECT_EQ(json::parse(document), record);
    std::string id;
    // The new host has run no job, so the link from device to last record must have come from what
    // was stored.
    ASSERT_EQ(client_->burnOf("rec0", id), 0u);
    EXPECT_EQ(id, list[0].id);
}

TEST_F(BurnRecordE2eTest, AFailedJobNamesItsFailedCommandAndSense) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    std::string message;
    // The fault is armed before the job starts and hits the third WRITE(10). Its sense 03/0C/00
    // must return in the record as key 3, asc 0x0C and ascq 0, next to a command that starts with
    // 2a, the WRITE(10) opcode.
    ASSERT_EQ(client_->setFaults("rec0", {"op=WRITE10,nth=3,sense=03/0C/00"}, message), 0u)
        << message;
    {
        kilnar::Device recorder = startEx2("rec0", imageJob(Pattern(6 * 64 * kUserBlock, 22)));
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_WRITE_ERROR);
    }
    const json record = endedRecordOf("rec0", false);
    EXPECT_EQ(record["outcome"], "RECSTAT_WRITE_ERROR");
    ASSERT_TRUE(record["failure"].is_object()) << record.dump(2);
    EXPECT_EQ(record["failure"]["cdb"].get<std::string>().substr(0, 2), "2a");
    EXPECT_EQ(record["failure"]["senseKey"], 3);
    EXPECT_EQ(record["failure"]["asc"], 0x0C);
    EXPECT_EQ(record["failure"]["ascq"], 0);
    EXPECT_LT(record["blocksWritten"].get<uint32_t>(), 6u * 64);
}

// What the recorder went through is counted from the commands the port saw it run: a long
// write waited out over five busy polls, a reset and a bus reset, each WRITE sent again after.
TEST_F(BurnRecordE2eTest, ARecordCountsTheRecoveriesItsRecorderWentThrough) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    std::string message;
    ASSERT_EQ(
        client_->setFaults("rec0",
                           {"op=WRITE10,nth=3,sense=02/04/08", "tur-busy=5",
                            "op=WRITE10,nth=7,sense=06/29/00", "op=WRITE10,nth=11,srb=bus-reset"},
                           message),
        0u)
        << message;
    {
        kilnar::Device recorder = startEx2("rec0", imageJob(Pattern(4 * 64 * kUserBlock, 28)));
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    }
    const json record = endedRecordOf("rec0");
    const json expected = {{"longWriteInProgress", 1},
                           {"resets", 1},
                           {"busResets", 1},
                           {"chunkResends", 3},
                           {"unitReadyPolls", 5}};
    EXPECT_EQ(record["recoveries"], expected) << record.dump(2);
    EXPECT_EQ(record["outcome"], "RECSTAT_COMPLETE");
}

TEST_F(BurnRecordE2eTest, AnAbortedJobIsRecordedAsAborted) {
    // A slow drive: the job is still running when the abort comes.
    startHost(Recorder("rec0", "dvd+r",
                       "speed = " + std::to_string(uint64_t(400'000 * kTimeScale)) +
                           "\nbuffer = 65536\n"),
              kTimeScale);
    {
        // At a time scale of 0.01 the drive takes 400'000 bytes per second of real time, so 64 *
        // 64 = 4096 blocks of 2048 bytes need about 21 s.
        kilnar::Device recorder = startEx2("rec0", imageJob(Pattern(64 * 64 * kUserBlock, 23)));
        // The wait also stops when the job ends early, so that the next line reports this at once.
        const RECORDING_STATUS writing = AwaitStatus(recorder, [](const RECORDING_STATUS& s) {
            return s.blocksWritten > 0 || s.recordingStatus != RECSTAT_IN_PROCESS;
        });
        ASSERT_EQ(writing.recordingStatus, RECSTAT_IN_PROCESS);
        RECORDING_STATUS ignored{};
        // The second argument asks for the abort. The status returned with it may still be that of
        // a running job, so the final one is awaited separately.
        ASSERT_EQ(recorder.recordingStatus(ignored, true), 0u);
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_ABORTED);
    }
    const json record = endedRecordOf("rec0", false);
    EXPECT_EQ(record["outcome"], "RECSTAT_ABORTED");
    EXPECT_LT(record["blocksWritten"].get<uint32_t>(), 64u * 64);
    EXPECT_TRUE(record["minQueueFill"].is_object()) << record.dump(2);
}

// Nobody polls the job of a client that was killed: kilnard follows it to its end itself.
TEST_F(BurnRecordE2eTest, AJobWhoseClientWasKilledIsFollowedToItsEnd) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale);
    const std::vector<uint8_t> bytes = Pattern(4 * 64 * kUserBlock, 24);
    const Job job = imageJob(bytes);
    // The child makes its own connection, so its death ends that one and leaves the test's client_
    // usable.
    const pid_t pid = forkClient([&] {
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("rec0");
        uint32_t held = 0;
        if (recorder.allocateCache(16, held) != 0 || recorder.recordDiscEx2(Ex2Record(job)) != 0)
            return 101;
        ::kill(getpid(), SIGKILL);
        return 102;
    });
    // 128 + 9 = 137 shows that the signal ended the child; 101 would mean that the job never
    // started.
    EXPECT_EQ(ExitCode(pid), 128 + SIGKILL);
    // Waiting for the digest as well shows that the source was read to its end after the client
    // had died.
    const json record = endedRecordOf("rec0");
    EXPECT_EQ(record["outcome"], "RECSTAT_COMPLETE");
    EXPECT_EQ(record["source"]["sha256"], Sha256(bytes));
    EXPECT_EQ(record["startedBy"]["pid"], pid);
}

// The device is root's alone (the socket is open to all): nobody sees none of its records.
TEST_F(BurnRecordE2eTest, AUserWhoMayNotOpenTheDeviceNeitherListsNorReadsItsRecords) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    startHost(Recorder("rec0", "dvd+r", "mode = \"0600\"\n"), kTimeScale, "0666");
    {
        kilnar::Device recorder = startEx2("rec0", imageJob(Pattern(64 * kUserBlock, 25)));
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    }
    const std::string id = endedRecordOf("rec0")["id"];
    const pid_t pid = forkClient([&] {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 100;
        auto client = kilnar::Client::connect(socket_);
        std::vector<kilnar::BurnSummary> list;
        if (client->burns(list) != 0 || !list.empty())
            return 101;
        std::string document;
        if (client->burn(id, document) != kStatusAccessDenied || !document.empty())
            return 102;
        std::string seen;
        if (client->burnOf("rec0", seen) != kStatusAccessDenied || !seen.empty())
            return 103;
        if (client->noteVerify(id, {"identical", "", 0, "", "", {}}) != kStatusAccessDenied)
            return 104;
        return 0;
    });
    EXPECT_EQ(ExitCode(pid), 0);
}

// What the admission check found is the starter's to note, once: a start against a refusal
// stays on the record. Another user of the device may read the record but not note it.
TEST_F(BurnRecordE2eTest, AnAdmissionIsNotedOnceByTheJobsStarterAndMustBeWellFormed) {
    startHost(Recorder("rec0", "dvd+r", "mode = \"0666\"\n"), kTimeScale, "0666");
    {
        kilnar::Device recorder = startEx2("rec0", imageJob(Pattern(64 * kUserBlock, 27)));
        ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
    }
    const std::string id = endedRecordOf("rec0")["id"];
    // The values are, in order, fits, forced, the demand, the source's rate and the text, as the
    // checks at the end read them back.
    const kilnar::AdmissionNote forced{false, true, 4'000'000, 1'000'000, "4 recorders ..."};
    // Without root only this part is left out. It runs before any note exists, so the refusal can
    // only be due to the user.
    if (geteuid() == 0) {
        const pid_t pid = forkClient([&] {
            constexpr uid_t kNobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return 100;
            auto client = kilnar::Client::connect(socket_);
            std::string document;
            if (client->burn(id, document) != 0)
                return 101;
            return client->noteAdmission(id, forced) == kStatusAccessDenied ? 0 : 102;
        });
        EXPECT_EQ(ExitCode(pid), 0);
    }
    // The order matters: the malformed note must leave nothing behind, or the valid one after it
    // would not get 0, and the third is well formed but comes too late.
    const struct {
        kilnar::AdmissionNote note;
        uint32_t status;
    } kCases[] = {
        {{true, true, 1, 1, "fits and forced at once"}, kStatusInvalidParameter},
        {forced, 0},
        {{true, false, 1, 1, "a second note"}, kStatusInvalidDeviceState},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(client_->noteAdmission(id, c.note), c.status) << c.note.text;
    EXPECT_EQ(client_->noteAdmission("999999", forced), 0xC0000225u) << "no such record";

    // Read again after the refused second note, the record must still hold the first one's
    // figures.
    const json admission = endedRecordOf("rec0")["admission"];
    EXPECT_EQ(admission["forced"], true) << admission.dump();
    EXPECT_EQ(admission["fits"], false);
    EXPECT_EQ(admission["demandBytesPerSecond"], 4'000'000);
    EXPECT_EQ(admission["sourceBytesPerSecond"], 1'000'000);
    EXPECT_EQ(admission["text"], "4 recorders ...");
}

// Back-to-back jobs on one recorder, kilnard and the CLI sharing one core: each record gets
// its own job's end, however soon the next job starts, and a restart calls none of them
// stopped by kilnard.
TEST_F(BurnRecordE2eTest, BackToBackJobsOnOneCoreEachGetTheirOwnEnd) {
    // kilnard and every CLI run inherit the one core.
    const OneCore oneCore;
    ASSERT_TRUE(oneCore.pinned());
    // Fast enough that the next job often starts within the host's poll interval.
    constexpr double kQuick = 0.001;
    startHost(Recorder("rec0", "dvd+r"), kQuick);
    const std::vector<uint8_t> bytes = Pattern(32 * kUserBlock, 29);
    const Source image = source("quick.iso", bytes);
    constexpr int kJobs = 30;
    for (int i = 0; i < kJobs; ++i) {
        const Outcome blanked = cli({"disc", "rec0", "blank"});
        ASSERT_EQ(blanked.exitCode, 0) << blanked.err;
        const Outcome recorded = cli({"record", "rec0", image.path.string()});
        ASSERT_EQ(recorded.exitCode, 0) << "job " << i << ": " << recorded.out << recorded.err;
    }
    const auto ended = [&] {
        std::vector<kilnar::BurnSummary> list;
        EXPECT_EQ(client_->burns(list), 0u);
        return list;
    };
    // The last job's end may still be on its way to the record.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended().back().outcome == "RECSTAT_IN_PROCESS" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& summary : ended()) {
        EXPECT_EQ(summary.outcome, "RECSTAT_COMPLETE") << "record " << summary.id;
        std::string document;
        ASSERT_EQ(client_->burn(summary.id, document), 0u);
        EXPECT_EQ(json::parse(document)["blocksWritten"], 32) << "record " << summary.id;
    }
    stopHost();
    startHost(Recorder("rec0", "dvd+r"), kQuick);
    const auto again = ended();
    EXPECT_EQ(again.size(), size_t(kJobs));
    for (const auto& summary : again)
        EXPECT_EQ(summary.outcome, "RECSTAT_COMPLETE") << "record " << summary.id;
}

// The CLI records, verifies and shows: the verify's digest equals the source's in one word.
TEST_F(BurnRecordE2eTest, BurnsShowPrintsTheRecordReadablyAndAsStored) {
    startHost(Recorder("rec0", "cd-r"), kTimeScale);
    const std::vector<uint8_t> bytes = Pattern(100 * kUserBlock, 26);
    const Source image = source("disc.iso", bytes);
    for (const char* command : {"record", "verify"}) {
        const Outcome outcome = cli({command, "rec0", image.path.string()});
        ASSERT_EQ(outcome.exitCode, 0) << command << ": " << outcome.out << outcome.err;
    }
    const json record = endedRecordOf("rec0");
    const std::string id = record["id"];
    ASSERT_TRUE(record["verify"].is_object()) << record.dump(2);
    EXPECT_EQ(record["verify"]["result"], "identical");
    EXPECT_EQ(record["verify"]["sha256"], Sha256(bytes));

    const Outcome text = cli({"burns", "show", id});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const std::string& line : std::vector<std::string>{
             "Burn record " + id,
             "  source       " + image.objectName + ", " + std::to_string(bytes.size()) + " bytes",
             "  sha256       " + Sha256(bytes), "  outcome      RECSTAT_COMPLETE",
             "  before       blank", "  verify       identical (sha256 " + Sha256(bytes)})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in:\n" << text.out;

    const Outcome stored = cli({"burns", "show", id, "--json"});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_EQ(json::parse(stored.out), record);

    const Outcome list = cli({"burns", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const json listed = json::parse(list.out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["verify"], "identical");

    const Outcome missing = cli({"burns", "show", "999"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("STATUS_NOT_FOUND"), std::string::npos) << missing.err;
}

} // namespace
} // namespace kilnar_test
