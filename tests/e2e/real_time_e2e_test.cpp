// kilnard's real-time priorities as a machine gives them, with kilnard's own default (the
// suite's KILNAR_REAL_TIME_PRIORITIES=false taken away): run by root it has them and its
// recorders' threads run in the real-time class; run as README's setpriv line runs it, for a
// user made with useradd, it has them with the limit the unit sets (prlimit) and without it
// says once at its start that it may not have them, and `kilnar devices` and the tower's
// admission check say so too.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_locations.h"
#include "child_process.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNotPermitted = "kilnard: real-time priorities are not permitted (";
constexpr const char* kRisk =
    "): recorders without underrun protection may lose discs when the machine is busy";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The scheduling policy of each thread of `pid` (field 41 of its stat).
std::vector<int> ThreadPolicies(pid_t pid) {
    std::vector<int> policies;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int n = 3; n <= 41 && fields >> field; n++)
            if (n == 41)
                policies.push_back(std::stoi(field));
    }
    return policies;
}

class RealTimeE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-rt-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755));
        fs::create_directories(dir_ / "vol");
        std::vector<char> image(256 * 2048);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = char(i / 2048 + i * 3);
        std::ofstream(dir_ / "vol" / "image.iso", std::ios::binary)
            .write(image.data(), std::streamsize(image.size()));
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket()
            << "\"\ntime_scale = 0.01\n[[volume]]\nletter = \"S\"\npath = \""
            << (dir_ / "vol").string()
            << "\"\n[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
               "medium = \"dvd+r\"\nspeed = \"1x\"\nunderrun_protection = false\n";
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << ReadFile(dir_ / "kilnard.err");
        }
        fs::remove_all(dir_);
    }

    std::string socket() const { return (dir_ / "kilnard.sock").string(); }

    // kilnard through `prefix` (a program that runs the rest, or nothing), on kilnard's own
    // default for real-time priorities.
    bool start(std::vector<std::string> prefix) {
        prefix.insert(prefix.end(),
                      {kilnar_build::kHost, "--config", (dir_ / "kilnard.toml").string()});
        daemon_ = std::make_unique<ChildProcess>(
            prefix, dir_ / "kilnard.err",
            EnvChanges{{"KILNAR_REAL_TIME_PRIORITIES", std::nullopt}});
        for (auto line = daemon_->readLine(); line; line = daemon_->readLine())
            if (line->starts_with("kilnard: serving"))
                return true;
        return false;
    }

    // README's line for running the unit's command without systemd, for `user`.
    std::vector<std::string> asReadmeSays(const TestUser& user) {
        fs::create_directories(dir_ / "root");
        fs::permissions(dir_ / "root", fs::perms(0750));
        if (chown((dir_ / "root").c_str(), user.uid(), user.gid()) != 0 ||
            chown(dir_.c_str(), user.uid(), user.gid()) != 0)
            ADD_FAILURE() << "cannot give the folders to " << user.name();
        return {"/usr/bin/setpriv",
                "--reuid=" + std::to_string(user.uid()),
                "--regid=" + std::to_string(user.gid()),
                "--groups=" + std::to_string(user.gid()),
                "--inh-caps=+setuid,+setgid",
                "--ambient-caps=+setuid,+setgid"};
    }

    Outcome cli(std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket()});
        return RunToEnd(args, dir_);
    }

    json devices() {
        const json list = json::parse(cli({"devices", "--json"}).out, nullptr, false);
        return list.is_object() ? list.value("devices", json::array()) : json::array();
    }

    fs::path dir_;
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(RealTimeE2eTest, RunByRootKilnardHasThemOnItsOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_TRUE(start({})) << ReadFile(dir_ / "kilnard.err");
    const json list = devices();
    ASSERT_EQ(list.size(), 1u);
    const std::string note = list[0].value("real_time_note", "");
    if (note.find("not permitted") != std::string::npos)
        GTEST_SKIP() << "this machine refuses root the real-time class: " << note;
    EXPECT_EQ(list[0]["real_time_priorities"], true);
    EXPECT_EQ(note, "");
    EXPECT_EQ(ReadFile(dir_ / "kilnard.err").find("real-time"), std::string::npos)
        << ReadFile(dir_ / "kilnard.err");
    // The recorder's read and write threads, and the port's queue thread.
    const std::vector<int> policies = ThreadPolicies(daemon_->pid());
    EXPECT_GE(std::count(policies.begin(), policies.end(), SCHED_RR), 3);
}

TEST_F(RealTimeE2eTest, WithoutTheUnitsLimitKilnardSaysOnceItMayNotHaveThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user and to act as it";
    const TestUser user;
    if (!user.made())
        GTEST_SKIP() << "useradd is not available";
    ASSERT_TRUE(start(asReadmeSays(user))) << ReadFile(dir_ / "kilnard.err");
    const std::string said = ReadFile(dir_ / "kilnard.err");
    EXPECT_EQ(Count(said, kNotPermitted), 1u) << said;
    EXPECT_EQ(Count(said, kRisk), 1u) << said;

    const Outcome listed = cli({"devices"});
    EXPECT_TRUE(listed.out.starts_with(kNotPermitted)) << listed.out;
    EXPECT_NE(listed.out.substr(0, listed.out.find('\n')).find(kRisk), std::string::npos)
        << listed.out;
    const json list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["real_time_priorities"], false);

    // Forced: a loaded machine may read the image too slowly for the check's liking, and the
    // check's verdict is what is looked at here.
    const Outcome tower =
        cli({"tower", (dir_ / "vol" / "image.iso").string(), "rec0", "--json", "--force"});
    EXPECT_EQ(tower.exitCode, 0) << tower.out << tower.err;
    const json result = json::parse(tower.out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << tower.out << tower.err;
    EXPECT_NE(result["admission"].value("text", "").find(kNotPermitted), std::string::npos)
        << result.dump(2);
    for (int policy : ThreadPolicies(daemon_->pid()))
        EXPECT_NE(policy, SCHED_RR);
}

TEST_F(RealTimeE2eTest, WithTheUnitsLimitKilnardHasThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a user and to act as it";
    if (RunToEnd({"/usr/bin/prlimit", "--rtprio=16", "true"}, dir_).exitCode != 0)
        GTEST_SKIP() << "this machine lets nobody raise RLIMIT_RTPRIO (no CAP_SYS_RESOURCE)";
    const TestUser user;
    if (!user.made())
        GTEST_SKIP() << "useradd is not available";
    std::vector<std::string> command = {"/usr/bin/prlimit", "--rtprio=16"};
    for (const std::string& part : asReadmeSays(user))
        command.push_back(part);
    ASSERT_TRUE(start(command)) << ReadFile(dir_ / "kilnard.err");
    EXPECT_EQ(ReadFile(dir_ / "kilnard.err").find("real-time"), std::string::npos)
        << ReadFile(dir_ / "kilnard.err");
    const json list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["real_time_priorities"], true);
    const std::vector<int> policies = ThreadPolicies(daemon_->pid());
    EXPECT_GE(std::count(policies.begin(), policies.end(), SCHED_RR), 3);
}

} // namespace
} // namespace kilnar_test
