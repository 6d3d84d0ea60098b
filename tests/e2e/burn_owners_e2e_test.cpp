// Burn records belong to their job's starter, as users made with useradd meet them through
// kilnard and the CLI: a verify is noted only by the starter or an administrator, once per
// verify run and under the noter's name; one user's records never push out another's; the
// list comes whole however many records there are; and a device's record id is no answer to
// a user who may not open the device.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kilnar/protocol.h"
#include "recording_e2e_fixture.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

using namespace e2e;
using nlohmann::json;

constexpr double kTimeScale = 0.01;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusInvalidDeviceState = 0xC0000184;

class BurnOwnersE2eTest : public RecordingE2eTest {
protected:
    void SetUp() override {
        RecordingE2eTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make users and act as them";
    }

    // kilnard with rec0 (and rec1) open to everybody, so that several users share them.
    void startShared(const std::string& limits = "") {
        const std::string open = "mode = \"0666\"\n";
        startHost(Recorder("rec0", "dvd+r", open) + Recorder("rec1", "dvd+r", open), kTimeScale,
                  "0666", limits);
    }

    // `body` in a child process that is `user`; its exit code. The test's own connection
    // goes first and comes back after, as for forkClient.
    int runAs(const TestUser& user, const std::function<int()>& body) {
        client_.reset();
        const int code = user.run(body);
        client_ = kilnar::Client::connect(socket_);
        return code;
    }

    // The CLI as `user` types it.
    Outcome as(const TestUser& user, std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(user.command(args), dir_);
    }

    json record(const std::string& id) {
        std::string document;
        EXPECT_EQ(client_->burn(id, document), 0u) << "burn record " << id;
        return json::parse(document, nullptr, false);
    }
    // Every record, by owner uid.
    std::map<uint32_t, std::vector<std::string>> idsByOwner() {
        std::vector<kilnar::BurnSummary> list;
        EXPECT_EQ(client_->burns(list), 0u);
        std::map<uint32_t, std::vector<std::string>> owners;
        for (const auto& summary : list)
            owners[record(summary.id)["startedBy"].value("uid", ~0u)].push_back(summary.id);
        return owners;
    }
    std::string lastIdOf(const std::string& target) {
        std::string id;
        EXPECT_EQ(client_->burnOf(target, id), 0u);
        return id;
    }
};

TEST_F(BurnOwnersE2eTest, AVerifyIsNotedOnlyByTheStarterOrAnAdministratorOncePerRunAndNamed) {
    TestUser starter("a"), other("b");
    ASSERT_TRUE(starter.made() && other.made()) << "useradd failed";
    startShared();
    const Source image = source("disc.iso", Pattern(64 * kUserBlock, 31));
    const Outcome recorded = as(starter, {"record", "rec0", image.path.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    const std::string id = lastIdOf("rec0");
    ASSERT_FALSE(id.empty());

    // Another user of the device verifies: the comparison is theirs to make, the record is not
    // theirs to write.
    const Outcome foreign = as(other, {"verify", "rec0", image.path.string()});
    EXPECT_EQ(foreign.exitCode, 0) << foreign.out << foreign.err;
    EXPECT_NE(foreign.err.find("only the user who started job " + id), std::string::npos)
        << foreign.err;
    EXPECT_TRUE(record(id)["verify"].is_null()) << record(id).dump(2);

    const Outcome own = as(starter, {"verify", "rec0", image.path.string()});
    ASSERT_EQ(own.exitCode, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("burn record " + id + ": identical"), std::string::npos) << own.out;
    const json verify = record(id)["verify"];
    EXPECT_EQ(verify["result"], "identical");
    EXPECT_EQ(verify["by"]["uid"], starter.uid());
    EXPECT_EQ(verify["by"]["user"], starter.name());

    // One run notes once: a second note from the same process is refused; a new run may note.
    const kilnar::VerifyNote note{"different", "", 0, "noted twice", image.objectName, {{0, 64}}};
    const int noted = runAs(starter, [&] {
        auto client = kilnar::Client::connect(socket_);
        if (client->noteVerify(id, note) != 0)
            return 101;
        return client->noteVerify(id, note) == kStatusInvalidDeviceState ? 0 : 102;
    });
    EXPECT_EQ(noted, 0);
    EXPECT_EQ(record(id)["verify"]["result"], "different");
    // An administrator may note it too.
    EXPECT_EQ(client_->noteVerify(id, {"identical", "", 0, "by root", image.objectName, {{0, 64}}}),
              0u);
    EXPECT_EQ(record(id)["verify"]["by"]["uid"], 0);
}

// Limits small enough to meet: 3 records per user, 6 in all.
TEST_F(BurnOwnersE2eTest, OneUsersRecordsNeverPushOutAnothersAndRunningJobsCount) {
    TestUser a("a"), b("b"), c("c");
    ASSERT_TRUE(a.made() && b.made() && c.made()) << "useradd failed";
    const std::string open = "mode = \"0666\"\n";
    // rec1 burns slowly: a job there is still running while the others come and go.
    startHost(Recorder("rec0", "dvd+r", open) +
                  Recorder("rec1", "dvd+r",
                           open + "speed = " + std::to_string(uint64_t(400'000 * kTimeScale)) +
                               "\nbuffer = 65536\n"),
              kTimeScale, "0666", "max_burn_records = 6\nmax_burn_records_per_user = 3\n");
    const Source image = source("one.iso", Pattern(16 * kUserBlock, 32));
    const auto job = [&](const TestUser* user) {
        std::vector<std::string> args = {"record", "rec0", image.path.string(), "--checksum-only"};
        const Outcome outcome = user ? as(*user, args) : cli(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
        return lastIdOf("rec0");
    };
    const std::string roots = job(nullptr);
    const std::string bs = job(&b);

    const Source slow = source("slow.iso", Pattern(64 * 64 * kUserBlock, 33));
    const Outcome started = as(a, {"record", "rec1", slow.path.string(), "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    const std::string running = lastIdOf("rec1");
    // a's four jobs on rec0: the running one counts and stays, a's oldest ended ones go.
    std::vector<std::string> ended;
    for (int i = 0; i < 4; ++i)
        ended.push_back(job(&a));
    auto owners = idsByOwner();
    EXPECT_EQ(owners[0], std::vector<std::string>{roots});
    EXPECT_EQ(owners[b.uid()], std::vector<std::string>{bs});
    EXPECT_EQ(owners[a.uid()], (std::vector<std::string>{running, ended[2], ended[3]}));
    EXPECT_EQ(record(running)["outcome"], "RECSTAT_IN_PROCESS");

    // The book holds 5: b's next fills it, b's one after lets go of b's own oldest.
    job(&b);
    job(&b);
    owners = idsByOwner();
    EXPECT_EQ(owners[0], std::vector<std::string>{roots});
    EXPECT_EQ(owners[b.uid()].size(), 2u);
    EXPECT_EQ(std::count(owners[b.uid()].begin(), owners[b.uid()].end(), bs), 0);
    EXPECT_EQ(owners[a.uid()].size(), 3u);
    // c has nothing to let go of in a full book: c's job is refused before it starts.
    const Outcome refused = as(c, {"record", "rec0", image.path.string(), "--checksum-only"});
    EXPECT_NE(refused.exitCode, 0) << refused.out << refused.err;
    owners = idsByOwner();
    EXPECT_EQ(owners[c.uid()].size(), 0u);
    EXPECT_EQ(owners[0], std::vector<std::string>{roots});

    // The store holds a file for each record kept, none for those let go of.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "root" / "burns"))
        files += entry.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(files, 6u);
    EXPECT_EQ(cli({"abort", "rec1"}).exitCode, 0);
}

// More records than one message holds: the list comes page by page, whole, to the CLI too.
TEST_F(BurnOwnersE2eTest, TheListComesWholeHoweverManyRecordsThereAre) {
    startHost(Recorder("rec0", "dvd+r"), kTimeScale, "0660",
              "max_burn_records = 2000\nmax_burn_records_per_user = 2000\n");
    // Long source names: a few hundred summaries pass the 192 KiB of one message.
    const std::string name = std::string(240, 'n') + ".iso";
    Job one;
    one.objectName = source(name, Pattern(16 * kUserBlock, 34)).objectName;
    one.checksumOnly = 1;
    one.tracks = {TrackRecord{1, 2048, 0, 0, 16}};
    constexpr size_t kJobs = 640;
    {
        kilnar::Device recorder = client_->open("rec0");
        for (size_t i = 0; i < kJobs; ++i) {
            uint32_t held = 0;
            ASSERT_EQ(recorder.allocateCache(16, held), 0u);
            ASSERT_EQ(recorder.recordDiscEx2(Ex2Record(one)), 0u) << "job " << i;
            ASSERT_EQ(AwaitEnd(recorder).recordingStatus, RECSTAT_COMPLETE);
            while (recorder.deallocateCache() != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<kilnar::BurnSummary> list;
    ASSERT_EQ(client_->burns(list), 0u);
    ASSERT_EQ(list.size(), kJobs);
    size_t bytes = 0;
    for (const auto& summary : list)
        bytes += summary.source.size() + summary.device.size() + summary.started.size() +
                 summary.ended.size() + summary.outcome.size();
    EXPECT_GT(bytes, kilnar::wire::kMaxMessageBytes) << "more than one message holds";
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(std::stoull(list[i - 1].id), std::stoull(list[i].id)) << "oldest first, once";
    const Outcome shown = cli({"burns", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(json::parse(shown.out).size(), kJobs);
}

// A device's job is none of the business of a user who may not open the device: not its
// record, nor its record's id, nor whether it has one.
TEST_F(BurnOwnersE2eTest, ADevicesRecordIdIsNoAnswerToAUserWhoMayNotOpenIt) {
    TestUser outsider("o");
    ASSERT_TRUE(outsider.made()) << "useradd failed";
    startHost(Recorder("rec0", "dvd+r", "mode = \"0600\"\n"), kTimeScale, "0666");
    const Source image = source("own.iso", Pattern(16 * kUserBlock, 35));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(cli({"record", "rec0", image.path.string(), "--checksum-only"}).exitCode, 0);
    const std::string id = lastIdOf("rec0");
    const int answered = runAs(outsider, [&] {
        auto client = kilnar::Client::connect(socket_);
        std::string seen, message;
        if (client->burnOf("rec0", seen, &message) != kStatusAccessDenied || !seen.empty())
            return 101;
        if (message.find("burn record") != std::string::npos ||
            message.find(id) != std::string::npos)
            return 102;
        std::vector<kilnar::BurnSummary> list;
        if (client->burns(list) != 0 || !list.empty())
            return 103;
        return 0;
    });
    EXPECT_EQ(answered, 0);
}

} // namespace
} // namespace kilnar_test
