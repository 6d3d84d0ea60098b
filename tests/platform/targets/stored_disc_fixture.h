// A recorder whose disc lives in a store file, in a scratch folder of the test's own that goes
// with the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "targets/emulated_recorder.h"

namespace targets_test {

class StoredDiscFixture : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    targets::RecorderConfig config(targets::MediumKind kind = targets::MediumKind::CdR) const {
        targets::RecorderConfig c;
        c.medium = kind;
        c.storePath = dir_ / "disc.kdisc";
        return c;
    }

    const std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() /
        ("kilnar-" +
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
         "-" + std::to_string(::getpid()));
};

} // namespace targets_test
