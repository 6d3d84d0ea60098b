// The files the host keeps under its root: its owner's alone whatever umask it was started
// under, and logs that move aside at their size limit or when asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kilnar_host/host.h"
#include "private_tree.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_host::Host;
using kilnar_host::HostConfig;

// Boots a Host on a temporary folder and checks what it leaves on disk: who owns the files, which
// modes they have and how the trace log rotates. SetUp makes the folder, config() writes the TOML
// that points the host at it, and the tests shut the host down before they judge ownership.
// NotPrivate answers with an empty string when it has nothing to report. The last test boots no
// host and only parses configurations for their limits.
class HostFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a string
        // of its own that can be changed.
        std::string pattern = (fs::temp_directory_path() / "kilnar-files-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Set only once mkdtemp has succeeded, so that TearDown never removes the unfilled
        // pattern.
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // The settings go in between the [host] keys and the first [[device]], so a bare key such as
    // log_rotate_bytes still belongs to [host]. Settings that open a table of their own, such as
    // [[volume]], end where [[device]] begins. They must end with a newline.
    HostConfig config(const std::string& settings = "") {
        return HostConfig::parse("[host]\nroot = \"" + root_.string() + "\"\ntime_scale = 0.001\n" +
                                     settings +
                                     "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
                                     "store = \"discs/rec0.disc\"\n",
                                 "test.toml");
    }

    // A file that cannot be opened reads as an empty string, just like an empty one.
    static std::string Read(const fs::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(HostFilesTest, TheRootIsPrivateToTheHostWhateverTheUmask) {
    // A mask of 0 takes no permission bits away, so a file created with too wide a mode keeps it
    // and shows up below. The mask belongs to the whole process and is put back before the checks.
    const mode_t previous = umask(0);
    {
        // The block destroys the host while the mask is still 0, so files written on the way down
        // are covered too.
        Host host(config());
        EXPECT_TRUE(host.shutdown().empty());
    }
    umask(previous);
    for (const char* path :
         {"System32/drivers", "inf", "discs/rec0.disc", "log/trace.log", "log/events.log", "tmp"})
        EXPECT_TRUE(fs::exists(root_ / path)) << path;
    EXPECT_EQ(NotPrivate(root_, geteuid(), getegid()), "");
}

// A root made before was its owner's and the socket group's (folders 0750 with the
// set-group-ID bit, files 0640); booted, it is its owner's alone. Run by root on a root that
// another user owns (kilnard's user, as the package makes it), what the host makes and finds
// is that user's. A volume in the root holds users' files and is left as it is.
TEST_F(HostFilesTest, ARootFromBeforeBecomesItsOwnersAlone) {
    // Only root may give files away, so any other user runs the test with itself as the owner.
    const bool asRoot = geteuid() == 0;
    constexpr uid_t kOwner = 65534;
    const uid_t owner = asRoot ? kOwner : geteuid();
    const gid_t group = asRoot ? kOwner : getegid();
    for (const char* folder : {"", "log", "discs", "burns", "volume"}) {
        fs::create_directories(root_ / folder);
        // The mode is set with chmod because the one given at creation would be cut by the umask.
        // The empty name in the list is the root folder itself.
        ASSERT_EQ(chmod((root_ / folder).c_str(), S_ISGID | 0750), 0) << folder;
    }
    for (const char* file : {"log/trace.log", "log/trace.log.1", "discs/old.disc",
                             "burns/burn-00000001.json", "volume/image.iso"}) {
        std::ofstream(root_ / file) << "kept";
        ASSERT_EQ(chmod((root_ / file).c_str(), 0640), 0) << file;
    }
    if (asRoot) {
        // Only the root folder changes hands, and its group becomes 0. The files in it stay
        // root's, and the check below expects group 65534, so neither can be right by accident.
        ASSERT_EQ(chown(root_.c_str(), kOwner, 0), 0);
    }
    {
        Host host(
            config("[[volume]]\nletter = \"V\"\npath = \"" + (root_ / "volume").string() + "\"\n"));
        EXPECT_TRUE(host.shutdown().empty());
    }
    struct stat volume {};
    ASSERT_EQ(stat((root_ / "volume" / "image.iso").c_str(), &volume), 0);
    EXPECT_EQ(volume.st_mode & 0777, 0640u) << "a user's file in a volume is not the host's";
    // The volume's file keeps 0640, which NotPrivate would report, so it goes before the check.
    fs::remove_all(root_ / "volume");
    EXPECT_EQ(NotPrivate(root_, owner, group), "");
    EXPECT_EQ(Read(root_ / "discs" / "old.disc"), "kept");
}

TEST_F(HostFilesTest, TheTraceMovesAsideAtItsLimitAndReopensWhenAsked) {
    Host host(config("log_rotate_bytes = 4096\n"));
    const fs::path log = host.traceLogPath();
    // A line is 97 bytes for one digit and 98 for two, 9790 in all. Two files of 4096 hold 8192 at
    // most, so a second rotation has to replace the first rotated file.
    for (int i = 0; i < 100; i++)
        host.system().trace().append("line " + std::to_string(i) + std::string(90, '.') + "\n");
    EXPECT_LE(fs::file_size(log), 4096u);
    ASSERT_TRUE(fs::exists(log.string() + ".1"));
    EXPECT_LE(fs::file_size(log.string() + ".1"), 4096u);
    EXPECT_FALSE(fs::exists(log.string() + ".2")) << "one rotated file is kept";
    // The newest line has to be in the current log, not in the one moved aside.
    EXPECT_NE(Read(log).find("line 99."), std::string::npos);

    // A rotation outside the host moves the file; the host writes to a new one once told.
    const fs::path moved = log.string() + ".moved";
    fs::rename(log, moved);
    EXPECT_TRUE(host.reopenLogs());
    host.system().trace().append("after the reopen\n");
    EXPECT_NE(Read(log).find("after the reopen"), std::string::npos);
    EXPECT_EQ(Read(moved).find("after the reopen"), std::string::npos);
    EXPECT_TRUE(host.shutdown().empty());
}

TEST(HostLimitsConfigTest, LimitsHaveDefaultsAndRefuseNonsense) {
    // A root alone is enough to parse; no device is needed. 16u << 20 is 16 MiB.
    const auto defaults = HostConfig::parse("[host]\nroot = \"/r\"\n", "t.toml").limits;
    EXPECT_EQ(defaults.regionBytesPerRequest, 16u << 20);
    EXPECT_EQ(defaults.regionBytesPerConnection, 64u << 20);
    EXPECT_EQ(defaults.connections, 64u);
    EXPECT_EQ(defaults.connectionsPerUser, 16u);
    EXPECT_EQ(defaults.sharedRequestThreads, 128u);
    EXPECT_EQ(defaults.sharedRequestThreadsPerUser, 32u);
    EXPECT_EQ(defaults.handlesPerConnection, 1024u);
    EXPECT_EQ(defaults.logRotateBytes, 16u << 20);
    struct Case {
        const char* settings;
        const char* error;
    };
    // The errors are fragments looked for in the message. In the last case 100 and 99 are refused
    // as a pair: a connection's limit may not be below that of one request.
    const Case cases[] = {
        {"max_connections = 0", "host.max_connections: out of range: 0"},
        {"max_request_threads = -1", "host.max_request_threads: out of range"},
        {"max_request_threads_per_user = 0", "host.max_request_threads_per_user: out of range: 0"},
        {"max_handles_per_connection = 0", "host.max_handles_per_connection: out of range: 0"},
        {"log_rotate_bytes = \"big\"", "host.log_rotate_bytes: expected an integer"},
        {"region_bytes_per_request = 100\nregion_bytes_per_connection = 99",
         "host.region_bytes_per_connection: must be at least"},
    };
    for (const Case& c : cases) {
        try {
            (void)HostConfig::parse(std::string("[host]\nroot = \"/r\"\n") + c.settings + "\n",
                                    "t.toml");
            // Reached only when parse does not throw. An exception of another type passes the
            // catch below and fails the test as well.
            ADD_FAILURE() << c.settings << ": accepted";
        } catch (const kilnar_host::ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << c.settings << ": " << error.what();
        }
    }
}

} // namespace
} // namespace kilnar_test
