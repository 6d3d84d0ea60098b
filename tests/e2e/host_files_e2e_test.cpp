// kilnard's files are kilnard's: a host installed through InstKilnar (run by root through the
// host) that has recorded a disc keeps its root, its registry, driver and INF store, its disc
// store, logs and burn records its owner's alone, so a user in the socket's group, served by
// the host, reads none of them. Run as root and as a service user of its own, as the unit and
// README's setpriv line run it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_locations.h"
#include "child_process.h"
#include "kilnar/client.h"
#include "private_tree.h"
#include "test_user.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

// What a recording leaves in the disc store and the trace: found there means read there.
constexpr const char* kMarker = "kilnar-private-marker-";

class HostFilesE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make users and to act as them";
        member_ = std::make_unique<TestUser>();
        if (!member_->made())
            GTEST_SKIP() << "useradd is not available";
        std::string pattern = (fs::temp_directory_path() / "kilnar-files-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Everyone may pass through to the root and the socket: their own modes decide.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        root_ = dir_ / "root";
        run_ = dir_ / "run";
        fs::create_directories(images());
        fs::create_directories(run_);
        fs::permissions(run_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        EXPECT_EQ(StopKilnard(daemon_), 0) << ReadFile(dir_ / "kilnard.err");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path images() const { return dir_ / "images"; }
    std::string socket() const { return (run_ / "kilnard.sock").string(); }

    // kilnard binding by the registry, its socket for `socketGroup`, one recorder only root may
    // open; run as given (`asUser` empty: as root).
    void startHost(const std::string& socketGroup, const std::vector<std::string>& asUser = {}) {
        std::ofstream(dir_ / "kilnard.toml")
            << "[host]\nroot = \"" << root_.string() << "\"\nsocket = \"" << socket()
            << "\"\nsocket_mode = \"0660\"\nsocket_group = \"" << socketGroup
            << "\"\ntime_scale = 0.001\nbinding = \"registry\"\n"
            << "[[volume]]\nletter = \"S\"\npath = \"" << images().string() << "\"\n"
            << "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\nmedium = \"dvd+r\"\n"
            << "store = \"discs/rec0.disc\"\nmode = \"0600\"\n";
        std::vector<std::string> command = asUser;
        command.insert(command.end(),
                       {kilnar_build::kHost, "--config", (dir_ / "kilnard.toml").string()});
        daemon_ = std::make_unique<ChildProcess>(command, dir_ / "kilnard.err");
        std::optional<std::string> line;
        while ((line = daemon_->readLine()) && !line->starts_with("kilnard: serving")) {
        }
        ASSERT_TRUE(line.has_value()) << ReadFile(dir_ / "kilnard.err");
    }

    // Root installs the driver through the host and records a disc that holds the marker.
    void installAndRecord() {
        const Outcome installed = RunToEnd(
            {kilnar_build::kInstaller, "--console", "--root", root_.string(), "--host", socket()},
            dir_, {{"KILNAR_HOST", std::nullopt}});
        ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
        ASSERT_NE(installed.out.find("successfully installed"), std::string::npos) << installed.out;
        std::string image;
        while (image.size() < 64 * 2048)
            image += kMarker + std::to_string(image.size()) + "\n";
        image.resize(64 * 2048);
        const fs::path iso = images() / (std::string(kMarker) + "image.iso");
        std::ofstream(iso, std::ios::binary) << image;
        const Outcome recorded = RunToEnd(
            {kilnar_build::kCli, "--host", socket(), "record", "rec0", iso.string()}, dir_);
        ASSERT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
        // The disc store and the trace now hold the marker, where a reader would find it.
        ASSERT_NE(ReadFile(root_ / "discs" / "rec0.disc").find(kMarker), std::string::npos);
        ASSERT_NE(ReadFile(root_ / "log" / "trace.log").find(kMarker), std::string::npos);
    }

    // As `user`, none of the root's files can be read nor its folders listed; and the host
    // serves it (it lists the devices), so that it is a user of the host indeed.
    void expectReadsNone(const TestUser& user) {
        std::vector<fs::path> paths = {root_};
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            paths.push_back(entry.path());
        ASSERT_GT(paths.size(), 10u);
        const int served = user.run([&] {
            auto client = kilnar::Client::connect(socket());
            return client->devices().size() == 1 ? 0 : 1;
        });
        EXPECT_EQ(served, 0) << "the user is not served by the host";
        for (const fs::path& path : paths) {
            const bool folder = fs::is_directory(fs::symlink_status(path));
            const int read = user.run([&] {
                if (folder) {
                    DIR* folder = opendir(path.c_str());
                    if (folder != nullptr)
                        closedir(folder);
                    return folder != nullptr ? 1 : 0;
                }
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0 ? 1 : 0;
            });
            EXPECT_EQ(read, 0) << user.name() << " reads " << path.string();
        }
    }

    fs::path dir_, root_, run_;
    // The users go after the host (TearDown stops it), whose user one of them may be.
    std::unique_ptr<TestUser> member_;  // in the socket's group (its own)
    std::unique_ptr<TestUser> service_; // kilnard's own, where it runs as one
    std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(HostFilesE2eTest, AsRootItsFilesAreRootsAloneAndTheSocketGroupReadsNone) {
    startHost(member_->name());
    installAndRecord();
    EXPECT_EQ(NotPrivate(root_, 0, 0), "");
    expectReadsNone(*member_);
}

// As the unit runs it: kilnard's own user, in the socket's group, with the right to act as
// each client and nothing else of root's, on a root that user owns. What root's InstKilnar
// writes there is that user's, or the host could not load the driver it installed.
TEST_F(HostFilesE2eTest, AsItsOwnUserItsFilesAreThatUsersAloneAndTheSocketGroupReadsNone) {
    service_ = std::make_unique<TestUser>("s", std::vector<std::string>{member_->name()});
    ASSERT_TRUE(service_->made());
    fs::create_directories(root_);
    ASSERT_EQ(chown(root_.c_str(), service_->uid(), service_->gid()), 0);
    ASSERT_EQ(chown(run_.c_str(), service_->uid(), service_->gid()), 0);
    startHost(member_->name(), service_->command({}, {"--inh-caps=+setuid,+setgid",
                                                      "--ambient-caps=+setuid,+setgid"}));
    installAndRecord();
    EXPECT_EQ(NotPrivate(root_, service_->uid(), service_->gid()), "");
    expectReadsNone(*member_);
}

} // namespace
} // namespace kilnar_test
