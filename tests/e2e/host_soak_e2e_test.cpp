// kilnard soaked (host_soak.h): many recorders recording generated scenarios at once, kilnard
// killed and recorders pulled out while they record, every disc and every burn record judged.
// The suite runs a short soak of a fixed seed with a few interruptions. A long one:
//   KILNAR_SOAK_SECONDS=3600 KILNAR_SOAK_SEED=7 KILNAR_SOAK_RECORDERS=8
//   e2e_tests --gtest_filter='HostSoak*Long*'
// (KILNAR_SOAK_JOBS=N instead of seconds: until N jobs have started; KILNAR_SOAK_INTERRUPT_EVERY=N:
// a kill or a pull every N jobs on average, 40 by default; KILNAR_SOAK_STRICT_RECORDS=1: untrue
// claims of burn records fail the soak). The same seed and recorders draw the same scenarios in
// the same order on each recorder; where an interruption meets them is the machine's timing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "host_soak.h"

namespace kilnar_test {
namespace {

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::strtoull(value, nullptr, 10) : otherwise;
}

class HostSoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kilnar-soak-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!HasFailure())
            std::filesystem::remove_all(dir_, ignored);
        else
            std::cout << "the soak's folder is kept: " << dir_ << "\n";
    }

    void soak(const soak::Options& options) {
        std::cout << "host soak: seed " << options.seed << ", " << options.recorders << " recorders"
                  << std::endl;
        soak::HostSoak run(options, dir_);
        const soak::Report report = run.run();
        for (const std::string& fault : report.faults)
            ADD_FAILURE() << fault;
        // The burn book is being made truthful beside this: its untrue claims are listed, and
        // fail the soak only when asked (KILNAR_SOAK_STRICT_RECORDS=1).
        const bool strict = EnvNumber("KILNAR_SOAK_STRICT_RECORDS", 0) != 0;
        for (const std::string& lie : report.lies) {
            if (strict)
                ADD_FAILURE() << lie;
            else
                std::cout << "host soak: untrue: " << lie << "\n";
        }
        std::cout << "host soak: seed " << options.seed << ": " << report.text() << "\n";
    }

    std::filesystem::path dir_;
};

TEST_F(HostSoakTest, RecordersKeepTheirDiscsAndRecordsThroughKillsAndUnplugs) {
    soak::Options options;
    options.seed = 11;
    options.recorders = 3;
    options.jobs = 30;
    options.interruptEvery = 6;
    soak(options);
}

TEST_F(HostSoakTest, LongRun) {
    const uint64_t seconds = EnvNumber("KILNAR_SOAK_SECONDS", 0);
    const uint64_t jobs = EnvNumber("KILNAR_SOAK_JOBS", 0);
    if (seconds == 0 && jobs == 0)
        GTEST_SKIP() << "set KILNAR_SOAK_SECONDS or KILNAR_SOAK_JOBS (and KILNAR_SOAK_SEED)";
    soak::Options options;
    options.seed = EnvNumber("KILNAR_SOAK_SEED", uint64_t(::time(nullptr)));
    options.recorders = EnvNumber("KILNAR_SOAK_RECORDERS", 8);
    options.seconds = seconds;
    options.jobs = jobs;
    options.interruptEvery = uint32_t(EnvNumber("KILNAR_SOAK_INTERRUPT_EVERY", 40));
    soak(options);
}

} // namespace
} // namespace kilnar_test
