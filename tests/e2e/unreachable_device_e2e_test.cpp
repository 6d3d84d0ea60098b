// One recorder the host cannot reach at its start (an absent SCSI generic node, an iSCSI target
// that does not answer) beside an emulated one: kilnard serves the others, lists the lost one
// as failed and why, and an administrator's plug of its name later brings it in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "build_locations.h"
#include "child_process.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UnreachableDeviceE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-unreachable-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        socket_ = (dir_ / "kilnard.sock").string();
    }
    void TearDown() override {
        EXPECT_EQ(StopKilnard(daemon_), 0) << ReadFile(dir_ / "kilnard.err");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Outcome kilnar(std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(args, dir_, {{"KILNAR_HOST", std::nullopt}});
    }
    // The devices as `kilnar devices --json` lists them, by target.
    std::map<std::string, json> devices() {
        const Outcome listed = kilnar({"devices", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::map<std::string, json> byTarget;
        const json list = json::parse(listed.out, nullptr, false);
        for (const auto& device : list.value("devices", json::array()))
            byTarget[device.value("target", "")] = device;
        return byTarget;
    }

    fs::path dir_;
    std::string socket_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(UnreachableDeviceE2eTest, AnUnreachableRecorderIsListedWithItsErrorAndTheOthersServe) {
    const std::string absentNode = (dir_ / "sg-absent").string();
    // Nothing listens on port 1: the target refuses at once.
    const std::string silentTarget = "iscsi://127.0.0.1:1/iqn.2026-12.org.example:none/1";
    std::ofstream(dir_ / "kilnard.toml")
        << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
        << "\"\ntime_scale = 0.001\n"
        << "[[device]]\nname = \"desk\"\nkind = \"sg\"\npath = \"" << absentNode << "\"\n"
        << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
        << "[[device]]\nname = \"lab\"\nkind = \"iscsi\"\nurl = \"" << silentTarget
        << "\"\ntimeout = 2\n";
    daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
    ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");

    auto listed = devices();
    ASSERT_EQ(listed.size(), 3u);
    for (const char* lost : {"desk", "lab"}) {
        EXPECT_EQ(listed[lost].value("state", ""), "failed") << listed[lost].dump();
        EXPECT_NE(listed[lost].value("error", ""), "") << listed[lost].dump();
    }
    EXPECT_NE(listed["desk"].value("error", "").find(absentNode), std::string::npos)
        << listed["desk"].dump();
    EXPECT_EQ(listed["rec0"].value("state", ""), "started");
    EXPECT_EQ(listed["rec0"].value("error", "?"), "");
    const Outcome shown = kilnar({"devices"});
    EXPECT_NE(shown.out.find("failed: device desk: " + absentNode), std::string::npos) << shown.out;
    EXPECT_NE(ReadFile(dir_ / "kilnard.err").find("kilnard: device lab is left out: "),
              std::string::npos);
    // The others serve.
    const Outcome info = kilnar({"info", "rec0"});
    EXPECT_EQ(info.exitCode, 0) << info.out << info.err;

    // Plugged later, under its name: the unreachable one fails again and says why; reached,
    // it replaces the failed entry.
    std::ofstream(dir_ / "lab.toml") << "[[device]]\nname = \"lab\"\nkind = \"iscsi\"\nurl = \""
                                     << silentTarget << "\"\ntimeout = 2\n";
    const Outcome again = kilnar({"plug", (dir_ / "lab.toml").string()});
    EXPECT_EQ(again.exitCode, 1) << again.out;
    EXPECT_NE(again.err.find("device lab: "), std::string::npos) << again.err;
    std::ofstream(dir_ / "desk.toml")
        << "[[device]]\nname = \"desk\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n";
    const Outcome plugged = kilnar({"plug", (dir_ / "desk.toml").string()});
    EXPECT_EQ(plugged.exitCode, 0) << plugged.out << plugged.err;
    listed = devices();
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed["desk"].value("state", ""), "started") << listed["desk"].dump();
    EXPECT_EQ(listed["desk"].value("error", "?"), "");
    EXPECT_EQ(listed["lab"].value("state", ""), "failed");
    EXPECT_EQ(kilnar({"info", "desk"}).exitCode, 0);
    // A failed device goes with an unplug as any other.
    EXPECT_EQ(kilnar({"unplug", "lab"}).exitCode, 0);
    EXPECT_EQ(devices().count("lab"), 0u);
}

} // namespace
} // namespace kilnar_test
