// Fair shares between the users of one kilnard, as users made with useradd meet them through
// the CLI: a job is aborted only by its starter or an administrator, a cache-drive lock goes
// with the client that took it, a cache drive's letter is registered only on the drive itself,
// and the event log shows each user only the devices it may open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FairSharesE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make users and to act as them";
        starter_ = std::make_unique<TestUser>("a");
        if (!starter_->made())
            GTEST_SKIP() << "useradd is not available";
        // The socket's group is the first user's own; the second joins it.
        other_ = std::make_unique<TestUser>("b", std::vector<std::string>{starter_->name()});
        ASSERT_TRUE(other_->made());
        std::string pattern = (fs::temp_directory_path() / "kilnar-shares-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Each user's images, readable by that user only.
        for (const TestUser* user : {starter_.get(), other_.get()}) {
            fs::create_directories(images(*user));
            ASSERT_EQ(chown(images(*user).c_str(), user->uid(), user->gid()), 0);
            ASSERT_EQ(chmod(images(*user).c_str(), 0700), 0);
        }
        socket_ = (dir_ / "kilnard.sock").string();
        // The shipped limits; rec0 writes at 1x DVD speed on the real clock, so a job outlasts
        // the commands around it; rec1 only root may open.
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << (dir_ / "root").string() << "\"\nsocket = \"" << socket_
            << "\"\nsocket_mode = \"0660\"\nsocket_group = \"" << starter_->name()
            << "\"\ntime_scale = 1.0\n"
            << "[[volume]]\nletter = \"A\"\npath = \"" << images(*starter_).string() << "\"\n"
            << "[[volume]]\nletter = \"B\"\npath = \"" << images(*other_).string() << "\"\n"
            << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "speed = \"1x\"\n"
            << "[[device]]\nname = \"rec1\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "mode = \"0600\"\n"
            << "[[device]]\nname = \"rec2\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "[[device]]\nname = \"cache\"\nkind = \"emulated-disk\"\n"
            << "[[device]]\nname = \"rec3\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "speed = \"1x\"\n";
        daemon_ = StartKilnard(kilnar_build::kHost, dir_ / "kilnard.toml", dir_ / "kilnard.err");
        ASSERT_NE(daemon_, nullptr) << ReadFile(dir_ / "kilnard.err");
    }
    void TearDown() override {
        EXPECT_EQ(StopKilnard(daemon_), 0) << ReadFile(dir_ / "kilnard.err");
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }

    fs::path images(const TestUser& user) const { return dir_ / ("images-" + user.name()); }

    // An image of `blocks` blocks in the user's own folder, the user's own.
    std::string image(const TestUser& user, uint32_t blocks) const {
        const fs::path path = images(user) / "disc.iso";
        std::ofstream(path, std::ios::binary) << std::string(size_t(blocks) * 2048, 'k');
        EXPECT_EQ(chown(path.c_str(), user.uid(), user.gid()), 0);
        return path.string();
    }

    // The CLI as `user` types it (null: root).
    Outcome kilnar(const TestUser* user, std::vector<std::string> args) {
        args.insert(args.begin(), {kilnar_build::kCli, "--host", socket_});
        return RunToEnd(user != nullptr ? user->command(args) : args, dir_,
                        {{"KILNAR_HOST", std::nullopt}});
    }
    json status(const std::string& device) {
        const Outcome shown = kilnar(nullptr, {"status", device, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return json::parse(shown.out, nullptr, false);
    }
    // Waits for the job on `device` to end; its final status.
    std::string awaitEnd(const std::string& device) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string now;
        while ((now = status(device).value("recordingStatus", "")) == "RECSTAT_IN_PROCESS" &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return now;
    }
    // Frees the pool a job that ended left, once its threads have let go of it.
    void freePool(const TestUser& user, const std::string& device) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Outcome freed;
        while ((freed = kilnar(&user, {"cache", device, "free"})).exitCode != 0 &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(freed.exitCode, 0) << freed.out << freed.err;
    }

    fs::path dir_;
    std::string socket_;
    // The users go after the host that serves them.
    std::unique_ptr<TestUser> starter_, other_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Another device user's abort is refused with the reason and the job goes on; its starter's
// abort and root's end it. A status poll without the abort flag is every device user's.
TEST_F(FairSharesE2eTest, AJobIsAbortedOnlyByItsStarterOrAnAdministrator) {
    const std::string source = image(*starter_, 16384);
    // Each on a recorder of its own: an aborted job leaves its disc's track open.
    const std::pair<const char*, const TestUser*> aborters[] = {{"rec0", starter_.get()},
                                                                {"rec3", nullptr}};
    for (const auto& [recorder, aborter] : aborters) {
        const Outcome started =
            kilnar(starter_.get(), {"record", recorder, source, "--no-wait", "--buffers", "16"});
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;

        const Outcome refused = kilnar(other_.get(), {"abort", recorder});
        EXPECT_EQ(refused.exitCode, 1) << refused.out;
        EXPECT_NE(refused.err.find("STATUS_ACCESS_DENIED"), std::string::npos) << refused.err;
        const Outcome polled = kilnar(other_.get(), {"status", recorder, "--json"});
        ASSERT_EQ(polled.exitCode, 0) << polled.err;
        const json seen = json::parse(polled.out, nullptr, false);
        EXPECT_EQ(seen.value("recordingStatus", ""), "RECSTAT_IN_PROCESS") << polled.out;
        EXPECT_FALSE(seen.value("bAbortRequest", true)) << "the job goes on";

        const Outcome aborted = kilnar(aborter, {"abort", recorder});
        EXPECT_EQ(aborted.exitCode, 0) << aborted.out << aborted.err;
        EXPECT_EQ(awaitEnd(recorder), "RECSTAT_ABORTED") << (aborter ? "the starter" : "root");
        freePool(*starter_, recorder);
    }
}

// A plain user's lock goes with the command that holds it, however that command ends: killed,
// it no longer holds another user's job through the same cache drive. Only an administrator
// keeps a lock past its command; a letter is registered on the cache drive itself.
TEST_F(FairSharesE2eTest, ACacheDriveLockGoesWithTheClientThatTookIt) {
    uint16_t address = 0;
    {
        auto root = kilnar::Client::connect(socket_);
        kilnar::Device cache = root->open("cache");
        RECORDER_PARAMETERS parameters{};
        ASSERT_EQ(cache.queryParameters(parameters), 0u);
        address = uint16_t(parameters.PathId << 8 | parameters.TargetId);
    }
    const std::string drive = std::to_string(address);
    // Registered on a recorder, or at another address, only by an administrator.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"cachedrive", "create", "rec2", "B", drive},
             {"cachedrive", "create", "cache", "B", std::to_string(address + 7)}}) {
        const Outcome refused = kilnar(starter_.get(), args);
        EXPECT_EQ(refused.exitCode, 1) << args[2];
        EXPECT_NE(refused.err.find("STATUS_ACCESS_DENIED"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(kilnar(starter_.get(), {"cachedrive", "lock", "cache", "--keep"}).exitCode, 1)
        << "a plain user's lock cannot outlive its command";

    // The first user puts the other's volume behind the cache drive's lock and takes it.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"cachedrive", "create", "cache", "B", drive}, {"cachedrive", "bind", "cache", "B"}}) {
        const Outcome done = kilnar(starter_.get(), args);
        ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
    }
    {
        ChildProcess holder(starter_->command({kilnar_build::kCli, "--host", socket_, "cachedrive",
                                               "lock", "cache"}),
                            dir_ / "holder.err");
        std::optional<std::string> line;
        while ((line = holder.readLine()) &&
               line->find("cache drive locked") == std::string::npos) {
        }
        ASSERT_TRUE(line) << ReadFile(dir_ / "holder.err");
        holder.signal(SIGKILL); // an attacker's client simply goes; the host sees the end
        (void)holder.wait();
    }

    // The other user's job through the cache drive reads past the lock and runs to its end.
    const Outcome started =
        kilnar(other_.get(), {"record", "rec2", image(*other_, 64), "--cache-drive", "cache",
                              "--force", "--no-wait"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_EQ(awaitEnd("rec2"), "RECSTAT_COMPLETE") << "held at the lock of a client that is gone";
}

// A user reads the events of the devices it may open; root reads them all.
TEST_F(FairSharesE2eTest, TheEventLogShowsAUserOnlyTheDevicesItMayOpen) {
    std::string closed, open;
    const json devices = json::parse(kilnar(nullptr, {"devices", "--json"}).out);
    for (const auto& device : devices["devices"]) {
        if (device["target"] == "rec1")
            closed = device["name"];
        if (device["target"] == "rec0")
            open = device["name"];
    }
    ASSERT_FALSE(closed.empty()) << devices.dump();
    struct Reader {
        const char* name;
        const TestUser* user;
        bool seesClosed;
    };
    for (const Reader& reader :
         {Reader{"a device user", other_.get(), false}, Reader{"root", nullptr, true}}) {
        const Outcome read = kilnar(reader.user, {"events", "--json"});
        ASSERT_EQ(read.exitCode, 0) << reader.name << ": " << read.err;
        bool sawOpen = false, sawClosed = false;
        const json events = json::parse(read.out);
        for (const auto& event : events["events"]) {
            sawOpen = sawOpen || event["device"] == open;
            sawClosed = sawClosed || event["device"] == closed;
        }
        EXPECT_TRUE(sawOpen) << reader.name << ": " << read.out;
        EXPECT_EQ(sawClosed, reader.seesClosed) << reader.name << ": " << read.out;
    }
}

} // namespace
} // namespace kilnar_test
