// Generated scenarios recorded through the driver onto emulated recorders, several at once,
// each disc compared block by block with what the model says its jobs must leave there (the
// rules: job_judge.h). A failure prints the seeds that replay it and the scenario it came from.
//
// The suite runs one scenario of every case the generator has, and a few rounds of fixed
// seeds. A long run, for soak:
//   KILNAR_MODEL_SEED=7 KILNAR_MODEL_COUNT=5000 kilnar_tests --gtest_filter='DiscModel*Long*'
//   (COUNT jobs); KILNAR_MODEL_SECONDS=600 instead of a count runs for that long;
//   KILNAR_MODEL_ROUND=<seed> replays the round a failure names, KILNAR_MODEL_SCENARIO=<seed>
//   one scenario of it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>

#include "disc_model_rig.h"

namespace kilnar_test {
namespace {

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::strtoull(value, nullptr, 10) : otherwise;
}

class DiscModelTest : public DiscModelRig {
protected:
    // Runs the round and fails the test with every fault it found; how its jobs ended.
    JobTally record(GeneratedRound& round) {
        const RoundReport report = runRound(round.scenarios, round.lockHolds);
        for (const std::string& fault : report.faults)
            ADD_FAILURE() << fault << "\n(round seed " << round.seed << ", "
                          << round.scenarios.size() << " recorder(s)"
                          << (round.lockHolds ? ", cache-drive lock taken" : "") << ")";
        return report.tally;
    }
};

// Every case the generator draws, each in the first scenario that has it, from a fixed base.
TEST_F(DiscModelTest, EveryCaseOfTheGeneratorRecordsAsTheModelSays) {
    const char* const cases[] = {
        "session at once",
        "checksum only",
        "block size the drive does not take",
        "source cut short",
        "source read fails",
        "source overwritten",
        "source renamed over",
        "close track",
        "close session",
        "finalize",
        "abort",
        "pass-throughs during the job",
        "pool changes during the job",
        "status polls from a second handle",
        "recovered WRITE conditions",
        "a WRITE condition without end",
        "a WRITE error",
        "a WRITE transport failure",
        "a WRITE timed out",
        "a WRITE's status lost, re-sent",
        "a WRITE's status lost",
        "a short WRITE",
        "a recovery's TEST UNIT READY fails",
        "the flush fails",
        "the flush's status lost",
        "the flush after a failure fails",
        "the cue sheet refused once",
        "the cue sheet refused twice",
        "the cue sheet's status lost",
        "the close refused",
        "the close's status lost",
        "a job after another on one disc",
        "a slow drive, underrun protection on",
        "a slow drive, underrun protection off",
        "multi-session page",
        "the recorder pulled out during the job",
    };
    std::map<std::string, uint64_t> chosen;
    std::vector<GeneratedScenario> picked;
    for (uint64_t i = 0; chosen.size() < std::size(cases) && i < 20000; i++) {
        GeneratedScenario s = GenerateScenario(SeedOf(31, i), /*withBytes=*/false);
        bool wanted = false;
        for (const char* c : cases)
            for (const GeneratedJob& job : s.jobs)
                if (job.cases.count(c) != 0 && chosen.emplace(c, s.seed).second)
                    wanted = true;
        if (wanted)
            picked.push_back(GenerateScenario(s.seed));
    }
    for (const char* c : cases)
        EXPECT_EQ(chosen.count(c), 1u) << "no scenario has the case \"" << c << "\"";
    std::cout << "disc model: " << picked.size() << " scenarios hold every case\n";
    // Three at a time, beside a cache drive whose lock is taken now and then.
    JobTally tally;
    for (size_t from = 0; from < picked.size(); from += 3) {
        GeneratedRound round;
        round.seed = picked[from].seed;
        round.lockHolds = true;
        for (size_t i = from; i < std::min(picked.size(), from + 3); i++)
            round.scenarios.push_back(picked[i]);
        tally += record(round);
    }
    std::cout << "disc model: " << tally.text() << "\n";
}

// A CD-R image larger than the disc: every block the disc holds is recorded, and the WRITE
// that would run past its end is refused.
TEST_F(DiscModelTest, AnImageLargerThanTheMediumFillsTheDiscAndFailsAtItsEnd) {
    GeneratedRound round;
    round.seed = 7;
    for (uint64_t i = 0; round.scenarios.empty(); i++) {
        const GeneratedScenario plan = GenerateScenario(SeedOf(round.seed, i), false);
        if (plan.jobs[0].cases.count("image larger than the medium") != 0)
            round.scenarios.push_back(GenerateScenario(plan.seed));
    }
    const JobTally tally = record(round);
    EXPECT_EQ(tally.certain, 1u) << "the job did not fail the one way it could";
}

class DiscModelSeedTest : public DiscModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(DiscModelSeedTest, EveryJobLeavesTheModelsDiscOrFails) {
    for (uint64_t i = 0; i < 3 && !HasFailure(); i++) {
        GeneratedRound round = GenerateRound(SeedOf(GetParam(), i));
        (void)record(round);
    }
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DiscModelSeedTest, ::testing::Values(1, 2, 3, 4, 5));

TEST_F(DiscModelTest, LongRun) {
    if (const uint64_t one = EnvNumber("KILNAR_MODEL_ROUND", 0); one != 0) {
        GeneratedRound round = GenerateRound(one);
        (void)record(round);
        return;
    }
    if (const uint64_t one = EnvNumber("KILNAR_MODEL_SCENARIO", 0); one != 0) {
        GeneratedRound round;
        round.seed = one;
        round.scenarios.push_back(GenerateScenario(one));
        (void)record(round);
        return;
    }
    const uint64_t count = EnvNumber("KILNAR_MODEL_COUNT", 0);
    const uint64_t seconds = EnvNumber("KILNAR_MODEL_SECONDS", 0);
    if (count == 0 && seconds == 0)
        GTEST_SKIP() << "set KILNAR_MODEL_COUNT or KILNAR_MODEL_SECONDS (and KILNAR_MODEL_SEED)";
    const uint64_t base = EnvNumber("KILNAR_MODEL_SEED", uint64_t(::time(nullptr)));
    std::cout << "disc model: base seed " << base << std::endl;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    JobTally tally;
    uint64_t rounds = 0;
    for (uint64_t i = 0; !HasFailure() && (seconds != 0 ? std::chrono::steady_clock::now() < until
                                                        : tally.jobs < count);
         i++) {
        GeneratedRound round = GenerateRound(SeedOf(base, i));
        tally += record(round);
        ++rounds;
    }
    std::cout << "disc model: " << rounds << " rounds from base seed " << base << ", "
              << tally.text() << (HasFailure() ? "; faults found" : "; each as the model says")
              << "\n";
}

} // namespace
} // namespace kilnar_test
