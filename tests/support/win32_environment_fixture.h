// A test with its own Win32 environment: a fresh system root in a temporary folder, and a
// program folder that stands for the installer's own directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "win32/environment.h"

namespace kilnar_test {

// The device installer a test scripts: each hardware ID gets the answer the test gave it,
// every other ID finds no present device. Calls are recorded in order.
class ScriptedDeviceInstaller final : public win32::DeviceInstaller {
public:
    struct Call {
        std::string hardwareId;
        std::filesystem::path infPath;
    };
    std::map<std::string, Result> answers;
    std::vector<Call> calls;
    // Called with each request before it is answered (a test looks at the window then).
    std::function<void(const std::string&)> onCall;

    Result updateDriver(const std::string& hardwareId,
                        const std::filesystem::path& infPath) override {
        calls.push_back({hardwareId, infPath});
        if (onCall)
            onCall(hardwareId);
        const auto found = answers.find(hardwareId);
        return found == answers.end() ? Result{ERROR_NO_SUCH_DEVINST, false} : found->second;
    }
};

class Win32EnvironmentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kilnar-win32-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = dir_ / "root";
        programDir_ = dir_ / "program";
        std::filesystem::create_directories(programDir_);
        installer_ = std::make_shared<ScriptedDeviceInstaller>();
    }
    void TearDown() override {
        environment_.reset();
        std::filesystem::remove_all(dir_);
    }

    void createEnvironment(win32::FileReadHook hook = {}) {
        win32::EnvironmentOptions options;
        options.root = root_;
        options.modulePath = programDir_ / "InstKilnar";
        options.deviceInstaller = installer_;
        options.fileReadHook = std::move(hook);
        ASSERT_EQ(win32::Environment::create(std::move(options), environment_), ERROR_SUCCESS);
    }

    // A host path in the Win32 form the calls take.
    static std::string Win32Path(const std::filesystem::path& path) {
        std::string text = path.string();
        for (char& c : text)
            if (c == '/')
                c = '\\';
        return text;
    }
    static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::filesystem::path dir_, root_, programDir_;
    std::shared_ptr<ScriptedDeviceInstaller> installer_;
    std::unique_ptr<win32::Environment> environment_;
};

} // namespace kilnar_test
