// The files the host keeps under its root: private to its user and the socket's group whatever
// umask it was started under, and logs that move aside at their size limit or when asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kilnar_host/host.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using kilnar_host::Host;
using kilnar_host::HostConfig;

// Boots hosts on a temporary root and checks the permissions of what they create there, and how
// the trace log moves to a new file. SetUp makes the directory, config() writes a configuration
// around it with one emulated recorder, and TearDown deletes the tree. The hosts are locals of the
// test bodies, so they are destroyed before the tree is removed. The last test needs no root, as
// it just parses text to check the limits that bound connections, memory regions, threads, handles
// and log size.
class HostFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-files-test-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards,
        // and it needs a writable buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    HostConfig config(const std::string& settings = "") {
        // The settings must go before the device table: in TOML a key written after [[device]]
        // would belong to the device. They must also end with a newline.
        return HostConfig::parse("[host]\nroot = \"" + root_.string() + "\"\ntime_scale = 0.001\n" +
                                     settings +
                                     "[[device]]\nname = \"rec0\"\nkind = \"emulated-recorder\"\n"
                                     "store = \"discs/rec0.disc\"\n",
                                 "test.toml");
    }

    // Opens the file anew on each call, so it sees what has reached the file by then. A file that
    // cannot be opened reads as empty text.
    static std::string Read(const fs::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(HostFilesTest, TheRootIsPrivateToTheHostAndItsGroupWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the modes below must come from the host itself.
    // The umask belongs to the whole process and is put back for the other tests.
    const mode_t previous = umask(0);
    {
        Host host(config());
        EXPECT_TRUE(host.shutdown().empty());
    }
    umask(previous);
    struct Case {
        const char* path;
        mode_t mode;
    };
    // The empty path stands for the root. mkdtemp created that with 0700, so 0750 shows that the
    // host also sets the mode of a root that existed before. Only tmp is closed to the group.
    const Case cases[] = {
        {"", 0750},
        {"System32", 0750},
        {"System32/drivers", 0750},
        {"inf", 0750},
        {"discs", 0750},
        {"log", 0750},
        {"tmp", 0700},
        {"log/trace.log", 0640},
        {"log/events.log", 0640},
        {"discs/rec0.disc", 0640},
    };
    for (const Case& c : cases) {
        struct stat info {};
        ASSERT_EQ(stat((root_ / c.path).c_str(), &info), 0) << c.path;
        // The mask drops the file type, which st_mode also carries, and leaves the nine permission
        // bits.
        EXPECT_EQ(info.st_mode & 0777, c.mode) << c.path;
        // The configuration names no socket group, so the files belong to the group the process
        // runs under.
        EXPECT_EQ(info.st_gid, getegid()) << c.path;
    }
}

TEST_F(HostFilesTest, TheTraceMovesAsideAtItsLimitAndReopensWhenAsked) {
    Host host(config("log_rotate_bytes = 4096\n"));
    const fs::path log = host.traceLogPath();
    // The lines are 97 or 98 bytes long, 9,790 in all. That does not fit in two files of 4,096, so
    // the log has to move aside at least twice, which is what gives the check for a ".2" file its
    // meaning.
    for (int i = 0; i < 100; i++)
        host.system().trace().append("line " + std::to_string(i) + std::string(90, '.') + "\n");
    EXPECT_LE(fs::file_size(log), 4096u);
    ASSERT_TRUE(fs::exists(log.string() + ".1"));
    EXPECT_LE(fs::file_size(log.string() + ".1"), 4096u);
    EXPECT_FALSE(fs::exists(log.string() + ".2")) << "one rotated file is kept";
    EXPECT_NE(Read(log).find("line 99."), std::string::npos);

    // A rotation outside the host moves the file; the host writes to a new one once told.
    const fs::path moved = log.string() + ".moved";
    // A rename does not disturb an open file: until told to reopen, a writer would go on appending
    // to the moved one.
    fs::rename(log, moved);
    EXPECT_TRUE(host.reopenLogs());
    host.system().trace().append("after the reopen\n");
    EXPECT_NE(Read(log).find("after the reopen"), std::string::npos);
    EXPECT_EQ(Read(moved).find("after the reopen"), std::string::npos);
    EXPECT_TRUE(host.shutdown().empty());
}

TEST(HostLimitsConfigTest, LimitsHaveDefaultsAndRefuseNonsense) {
    const auto defaults = HostConfig::parse("[host]\nroot = \"/r\"\n", "t.toml").limits;
    EXPECT_EQ(defaults.regionBytesPerRequest, 16u << 20);
    EXPECT_EQ(defaults.regionBytesPerConnection, 64u << 20);
    EXPECT_EQ(defaults.connections, 64u);
    EXPECT_EQ(defaults.connectionsPerUser, 16u);
    EXPECT_EQ(defaults.sharedRequestThreads, 128u);
    EXPECT_EQ(defaults.handlesPerConnection, 1024u);
    EXPECT_EQ(defaults.logRotateBytes, 16u << 20);
    struct Case {
        const char* settings;
        const char* error;
    };
    // The last row breaks a rule between two keys: each value is in range alone, but a
    // connection's 99 bytes could not hold one request of 100.
    const Case cases[] = {
        {"max_connections = 0", "host.max_connections: out of range: 0"},
        {"max_request_threads = -1", "host.max_request_threads: out of range"},
        {"max_handles_per_connection = 0", "host.max_handles_per_connection: out of range: 0"},
        {"log_rotate_bytes = \"big\"", "host.log_rotate_bytes: expected an integer"},
        {"region_bytes_per_request = 100\nregion_bytes_per_connection = 99",
         "host.region_bytes_per_connection: must be at least"},
    };
    for (const Case& c : cases) {
        try {
            (void)HostConfig::parse(std::string("[host]\nroot = \"/r\"\n") + c.settings + "\n",
                                    "t.toml");
            ADD_FAILURE() << c.settings << ": accepted";
        } catch (const kilnar_host::ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << c.settings << ": " << error.what();
        }
    }
}

} // namespace
} // namespace kilnar_test
