// A registry of its own in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "registry/registry.h"

namespace kilnar_test {

// Gives each test an open registry in a fresh folder and deletes both afterwards, with file_ kept
// so that a test can close the store and open it again.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kilnar-registry-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the
        // real path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ / "config" / "registry.db";
        ASSERT_EQ(registry::Registry::open(file_, registry_), registry::Error::Ok);
    }
    void TearDown() override {
        // The store is closed before its files are removed.
        registry_.reset();
        std::filesystem::remove_all(dir_);
    }

    registry::Registry& reg() { return *registry_; }
    registry::KeyId machine() { return registry_->hive(registry::Hive::LocalMachine); }
    registry::KeyId create(std::string_view path) {
        registry::KeyId key = 0;
        bool created = false;
        // An existing key is accepted too, and its id returned.
        EXPECT_EQ(reg().createKey(machine(), path, key, created), registry::Error::Ok) << path;
        return key;
    }

    std::filesystem::path dir_, file_;
    std::unique_ptr<registry::Registry> registry_;
};

} // namespace kilnar_test
