// A test with its own kernel stand-in: the system runs at a small time scale, and every
// test ends with the verifier finding nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "nt/system.h"

namespace kilnar_test {

inline constexpr double kTestTimeScale = 0.001;

class SystemFixture : public ::testing::Test {
protected:
    void SetUp() override {
        nt::SystemOptions options;
        options.timeScale = kTestTimeScale;
        system_ = std::make_unique<nt::System>(options);
    }
    void TearDown() override {
        if (!system_)
            return;
        EXPECT_TRUE(system_->joinSystemThreads(std::chrono::seconds(10)));
        for (const auto& problem : system_->checkClean())
            ADD_FAILURE() << "verifier: " << problem;
        system_.reset();
    }
    nt::System& sys() { return *system_; }

    std::unique_ptr<nt::System> system_;
};

} // namespace kilnar_test
