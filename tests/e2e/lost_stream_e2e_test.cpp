// A recorder without underrun protection whose buffer runs dry in the middle of a recording,
// through a kilnard process and the kilnar CLI as a user runs them: the job ends with the lost
// stream's sense, and the disc's state and the job's burn record both count the underrun.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;
using nlohmann::json;

class LostStreamE2eTest : public RecordingE2eTest {
protected:
    Outcome cli(std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(args, dir_);
    }

    json cliJson(std::vector<std::string> args) {
        const Outcome outcome = cli(std::move(args));
        return json::parse(outcome.out, nullptr, false);
    }

    // The burn record of the only job, once the host has seen it end (it notices by polling).
    json endedBurnRecord() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const json list = cliJson({"burns", "--json"});
            if (list.is_array() && list.size() == 1 && !list[0].value("ended", "").empty())
                return cliJson({"burns", "show", list[0].value("id", ""), "--json"});
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no ended burn record: " << list.dump(2);
                return json();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

TEST_F(LostStreamE2eTest, AnUnprotectedUnderrunIsCountedOfTheDiscAndOfTheJob) {
    // DVD+R at 1x: its 4 MiB buffer lasts 3 s of the drive's time. The WRITE at LBA 3008 comes
    // 10 s late, long after the drive started burning (at 2048 blocks, its buffer full).
    startHost("[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
              "speed = \"1x\"\nunderrun_protection = false\n"
              "faults = [ { op = \"WRITE10\", lba = \"3008-3008\", delay_ms = 10000 } ]\n");
    const Source image = source("image.iso", Pattern(4096 * kUserBlock, 29));
    const Outcome record = cli({"record", "rec0", image.path.string(), "--json"});
    EXPECT_EQ(record.exitCode, 1) << record.out << record.err;
    const json result = json::parse(record.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << record.out << record.err;
    EXPECT_EQ(result["recordingStatus"], "RECSTAT_WRITE_ERROR");
    const json sense = result["status"]["sense"];
    EXPECT_EQ(sense["key"], 3) << sense.dump();
    EXPECT_EQ(sense["asc"], 0x0C) << sense.dump();
    EXPECT_EQ(sense["ascq"], 9) << sense.dump();

    const json disc = cliJson({"disc", "rec0", "info", "--json"});
    EXPECT_EQ(disc["underruns"], 1) << disc.dump(2);
    EXPECT_EQ(disc["recordingUnderruns"], 1) << disc.dump(2);
    EXPECT_EQ(disc["recordingLowestFill"], 0) << "the buffer ran empty: " << disc.dump(2);

    const json burn = endedBurnRecord();
    EXPECT_EQ(burn["outcome"], "RECSTAT_WRITE_ERROR") << burn.dump(2);
    EXPECT_EQ(burn["underruns"], 1) << burn.dump(2);
}

TEST_F(LostStreamE2eTest, AStreamThatKeptUpShowsItsLowestFillAndNoUnderrun) {
    startHost("[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
              "speed = \"1x\"\nunderrun_protection = false\n");
    const Source image = source("image.iso", Pattern(4096 * kUserBlock, 31));
    const Outcome record = cli({"record", "rec0", image.path.string(), "--json"});
    EXPECT_EQ(record.exitCode, 0) << record.out << record.err;

    const json disc = cliJson({"disc", "rec0", "info", "--json"});
    EXPECT_EQ(disc["underruns"], 0) << disc.dump(2);
    EXPECT_EQ(disc["recordingUnderruns"], 0) << disc.dump(2);
    // The drive burnt from a full buffer while the host kept it topped up.
    ASSERT_TRUE(disc["recordingLowestFill"].is_number()) << disc.dump(2);
    EXPECT_GT(disc["recordingLowestFill"].get<uint64_t>(), 0u) << disc.dump(2);
    EXPECT_LE(disc["recordingLowestFill"].get<uint64_t>(), disc["bufferBytes"].get<uint64_t>());
    EXPECT_EQ(endedBurnRecord()["underruns"], 0);
}

} // namespace
} // namespace kilnar_test
