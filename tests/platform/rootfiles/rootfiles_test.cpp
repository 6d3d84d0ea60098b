// A system root's files and folders as rootfiles makes them: its owner's alone whatever the
// umask, also when root makes them in a root another user owns; what a root made before held
// tightened; links, shared folders and what lies outside left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "rootfiles/rootfiles.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;

struct Seen {
    mode_t mode = 0;
    uid_t user = 0;
    gid_t group = 0;
};

Seen SeenOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {mode_t(info.st_mode & 07777), info.st_uid, info.st_gid};
}

class RootFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kilnar-rootfiles-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = dir_ / "root";
        umask_ = umask(0); // the widest umask: nothing is taken away by it
    }
    void TearDown() override {
        umask(umask_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_, root_;
    mode_t umask_ = 0;
};

TEST_F(RootFilesTest, WhatIsMadeIsTheOwnersAloneWhateverTheUmask) {
    ASSERT_FALSE(rootfiles::MakeRoot(root_));
    ASSERT_FALSE(rootfiles::MakeFolder(root_ / "a" / "b" / "c"));
    const int fd = rootfiles::OpenFile(root_ / "a" / "file", O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    for (const char* path : {"", "a", "a/b", "a/b/c"})
        EXPECT_EQ(SeenOf(root_ / path).mode, 0700u) << path;
    EXPECT_EQ(SeenOf(root_ / "a" / "file").mode, 0600u);
}

TEST_F(RootFilesTest, WhatExistedIsMadeSoTooAndLinksAreNotFollowed) {
    ASSERT_FALSE(rootfiles::MakeRoot(root_));
    fs::create_directories(root_ / "log" / "old");
    fs::create_directories(dir_ / "outside");
    ASSERT_EQ(chmod((root_ / "log").c_str(), S_ISGID | 0750), 0);
    ASSERT_EQ(chmod((root_ / "log" / "old").c_str(), 0755), 0);
    for (const fs::path& file : {root_ / "log" / "trace.log", root_ / "log" / "old" / "trace.log",
                                 dir_ / "outside" / "secret"}) {
        std::ofstream(file) << "text";
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    // Links in the folder, to a file and a folder outside it.
    fs::create_symlink(dir_ / "outside" / "secret", root_ / "log" / "link");
    fs::create_symlink(dir_ / "outside", root_ / "log" / "folder-link");

    ASSERT_FALSE(rootfiles::MakeTreePrivate(root_ / "log"));
    EXPECT_EQ(SeenOf(root_ / "log").mode, 0700u) << "the set-group-ID bit goes too";
    EXPECT_EQ(SeenOf(root_ / "log" / "old").mode, 0700u);
    EXPECT_EQ(SeenOf(root_ / "log" / "trace.log").mode, 0600u);
    EXPECT_EQ(SeenOf(root_ / "log" / "old" / "trace.log").mode, 0600u);
    EXPECT_EQ(SeenOf(dir_ / "outside").mode, 0777u) << "not followed";
    EXPECT_EQ(SeenOf(dir_ / "outside" / "secret").mode, 0644u) << "not followed";

    // Opening a file through a link is refused; a file that was wider is tightened.
    EXPECT_EQ(rootfiles::OpenFile(root_ / "log" / "link", O_RDONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(SeenOf(dir_ / "outside" / "secret").mode, 0644u);
    ASSERT_EQ(chmod((root_ / "log" / "trace.log").c_str(), 0666), 0);
    const int fd = rootfiles::OpenFile(root_ / "log" / "trace.log", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(SeenOf(root_ / "log" / "trace.log").mode, 0600u);
}

// Root, making files in a root another user owns (kilnard's user, as the package makes it):
// they are that user's, so that the host, run as that user, can use them.
TEST_F(RootFilesTest, RootMakesThemTheRootOwnersUserAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    constexpr uid_t kOwner = 65534;
    fs::create_directories(root_);
    ASSERT_EQ(chmod(root_.c_str(), 0750), 0);
    ASSERT_EQ(chown(root_.c_str(), kOwner, 0), 0);
    std::ofstream(root_ / "registry.db") << "made before by root";
    ASSERT_FALSE(rootfiles::MakeRoot(root_));
    ASSERT_FALSE(rootfiles::MakeFolder(root_ / "System32" / "drivers"));
    const int made = rootfiles::OpenFile(root_ / "System32" / "drivers" / "Kilnar.sys", O_WRONLY);
    const int found = rootfiles::OpenFile(root_ / "registry.db", O_RDWR);
    ASSERT_GE(made, 0);
    ASSERT_GE(found, 0);
    ::close(made);
    ::close(found);
    for (const char* path :
         {"", "System32", "System32/drivers", "System32/drivers/Kilnar.sys", "registry.db"}) {
        const Seen seen = SeenOf(root_ / path);
        EXPECT_EQ(seen.user, kOwner) << path;
        EXPECT_EQ(seen.group, kOwner) << path << ": the owner's own group, not the one it had";
    }
}

TEST_F(RootFilesTest, AFolderOthersShareIsNoRoot) {
    fs::create_directories(dir_ / "shared" / "sticky");
    fs::create_directories(dir_ / "shared" / "open");
    ASSERT_EQ(chmod((dir_ / "shared" / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir_ / "shared" / "open").c_str(), 0777), 0);
    const struct {
        fs::path root;
        mode_t mode;
    } cases[] = {{dir_ / "shared" / "sticky", 01777}, {dir_ / "shared" / "open", 0777}};
    for (const auto& c : cases) {
        EXPECT_EQ(rootfiles::MakeRoot(c.root), std::errc::permission_denied) << c.root;
        EXPECT_EQ(SeenOf(c.root).mode, c.mode) << c.root << " is left as it is";
    }
    EXPECT_EQ(rootfiles::MakeRoot("/"), std::errc::permission_denied);
}

} // namespace
} // namespace kilnar_test
