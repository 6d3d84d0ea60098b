// Files by object name: volumes, opens that stay beneath their volume, positional reads and
// the end of a file, and the access check made as the thread's token.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "nt/rtl.h"
#include "nt/zw.h"
#include "system_fixture.h"

namespace {

namespace fs = std::filesystem;
using kilnar_test::SystemFixture;

// Opens, reads and closes host files by object name, on a temporary tree whose "volume" directory
// is drive D: and whose "outside" directory lies beyond it. write makes files whose bytes follow
// from their offsets, so a read can be checked without keeping a copy, and open wraps ZwCreateFile
// with the usual read-only arguments. Volumes, fault rules and the read and close hooks are state
// of the system behind sys(), so SetUp needs the base fixture first. The access tests derive from
// this fixture, need root, and choose whose rights an open uses with a TokenScope.
class IoFileTest : public SystemFixture {
protected:
    // The base class goes first because setVolume needs its system. The process id and test name
    // in root_ keep parallel runs apart, and remove_all clears what a broken-off run with the same
    // id may have left.
    void SetUp() override {
        SystemFixture::SetUp();
        root_ = fs::temp_directory_path() /
                ("kilnar-file-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "volume" / "Images");
        fs::create_directories(root_ / "outside");
        ASSERT_TRUE(sys().setVolume('d', root_ / "volume"));
    }
    // The system is taken down while the directories its volumes point to still exist.
    void TearDown() override {
        SystemFixture::TearDown();
        fs::remove_all(root_);
    }

    // Creates or replaces a file under root_ and returns its host path. The byte at offset i is
    // the low eight bits of i * 7 + 3, so offset 200 holds 1403 mod 256 = 123. The pattern repeats
    // every 256 bytes, and within that distance no two offsets share a value.
    fs::path write(const fs::path& relative, size_t size) {
        const fs::path path = root_ / relative;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(char(i * 7 + 3));
        return path;
    }

    // Returns the status of the open. Callers start with a null handle and take a non-null one
    // afterwards as theirs to close.
    NTSTATUS open(const std::string& name, HANDLE& handle, ULONG options = 0,
                  ULONG attributes = OBJ_CASE_INSENSITIVE,
                  ACCESS_MASK access = SYNCHRONIZE | FILE_READ_DATA) {
        // Widens each char to one UTF-16 unit, which is right for the ASCII names used here. The
        // string must outlive the call, since the UNICODE_STRING just points into it.
        std::u16string wide(name.begin(), name.end());
        UNICODE_STRING unicode;
        unicode.Buffer = reinterpret_cast<PWCHAR>(wide.data());
        unicode.Length = USHORT(wide.size() * 2);
        unicode.MaximumLength = unicode.Length;
        OBJECT_ATTRIBUTES attrs;
        InitializeObjectAttributes(&attrs, &unicode, attributes, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        // FILE_OPEN fails for a missing file instead of creating it, and the synchronous option
        // means that a read is complete when ZwReadFile returns.
        return ZwCreateFile(&handle, access, &attrs, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT | options, nullptr, 0);
    }

    fs::path root_;
};

TEST_F(IoFileTest, ReadsAtOffsetsShortAtTheEndAndEndOfFileBeyond) {
    write("volume/Images/disc.iso", 5000);
    HANDLE handle = nullptr;
    ASSERT_EQ(open("\\??\\D:\\Images\\disc.iso", handle), STATUS_SUCCESS);

    struct Case {
        LONGLONG offset;
        ULONG length;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // In a file of 5000 bytes a read at 4096 finds 904 left and succeeds short. At 5000, the first
    // offset past the data, there is nothing to give and the status is end of file; a negative
    // offset is refused as a parameter.
    const Case cases[] = {
        {0, 2048, STATUS_SUCCESS, 2048},     {4096, 2048, STATUS_SUCCESS, 904},
        {4999, 10, STATUS_SUCCESS, 1},       {5000, 10, STATUS_END_OF_FILE, 0},
        {900000, 10, STATUS_END_OF_FILE, 0}, {-5, 10, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.length);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset;
        offset.QuadPart = c.offset;
        EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), c.length,
                             &offset, nullptr),
                  c.status)
            << "offset " << c.offset;
        EXPECT_EQ(iosb.Information, c.information) << "offset " << c.offset;
        // Checks just the bytes reported as read, against the pattern at their place in the file.
        for (size_t i = 0; i < iosb.Information; ++i)
            ASSERT_EQ(buffer[i], uint8_t((c.offset + i) * 7 + 3)) << "offset " << c.offset;
    }
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The first close ends the handle's life, so the same value must now be unknown.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST_F(IoFileTest, ReadsWithoutOffsetFollowTheFilePosition) {
    write("volume/a.bin", 300);
    HANDLE handle = nullptr;
    // Covers the other spelling of the prefix and a lower-case drive letter, both of which lead to
    // the same volume.
    ASSERT_EQ(open("\\DosDevices\\d:\\a.bin", handle), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(200);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(
        ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 200, nullptr, nullptr),
        STATUS_SUCCESS);
    // A null offset means the handle's own position, which the first read moved to 200. Of the 300
    // bytes 100 remain, and the third read finds none.
    ASSERT_EQ(
        ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 200, nullptr, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 100u);
    EXPECT_EQ(buffer[0], uint8_t(200 * 7 + 3));
    EXPECT_EQ(
        ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 200, nullptr, nullptr),
        STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoFileTest, NamesThatLeaveTheVolumeOrAreMalformedAreRefused) {
    write("outside/secret", 10);
    write("volume/Images/disc.iso", 10);
    fs::create_symlink(root_ / "outside" / "secret", root_ / "volume" / "escape");
    // The target is relative, so it resolves from the volume directory and stays inside; the link
    // above leads out of it.
    fs::create_symlink("Images/disc.iso", root_ / "volume" / "inside");
    struct Case {
        std::string name;
        NTSTATUS status;
    };
    // The names with a dot, a doubled separator or a forward slash would all lead to the existing
    // disc.iso if they were tidied up, so their refusal comes from the form of the name. A drive
    // with no volume and a file used as a directory give path-not-found, while a missing last
    // component gives name-not-found.
    const Case cases[] = {
        {"\\??\\D:\\inside", STATUS_SUCCESS}, // a link that stays inside is followed
        {"\\??\\D:\\escape", STATUS_ACCESS_DENIED},
        {"\\??\\D:\\..\\outside\\secret", STATUS_OBJECT_NAME_INVALID},
        {"\\??\\D:\\Images\\.\\disc.iso", STATUS_OBJECT_NAME_INVALID},
        {"\\??\\D:\\Images\\\\disc.iso", STATUS_OBJECT_NAME_INVALID},
        {"\\??\\D:\\Images/disc.iso", STATUS_OBJECT_NAME_INVALID},
        {"\\??\\D:", STATUS_OBJECT_NAME_INVALID},
        {"D:\\Images\\disc.iso", STATUS_OBJECT_NAME_INVALID},
        {"\\??\\E:\\Images\\disc.iso", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\??\\1:\\Images\\disc.iso", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\??\\D:\\Images\\missing.iso", STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\??\\D:\\Images\\disc.iso\\more", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\??\\D:\\Images", STATUS_FILE_IS_A_DIRECTORY},
        {"\\??\\D:\\IMAGES\\DISC.ISO", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // Null again for each case, so that a non-null handle below belongs to this open.
        HANDLE handle = nullptr;
        EXPECT_EQ(open(c.name, handle), c.status) << c.name;
        if (handle != nullptr) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
    HANDLE handle = nullptr;
    // The same name succeeded in the table, where open passed OBJ_CASE_INSENSITIVE by default.
    EXPECT_EQ(open("\\??\\D:\\IMAGES\\DISC.ISO", handle, 0, 0), STATUS_OBJECT_NAME_NOT_FOUND)
        << "without OBJ_CASE_INSENSITIVE the case must match";
}

TEST_F(IoFileTest, OnlyOpeningForReadIsSupported) {
    write("volume/a.bin", 10);
    HANDLE handle = nullptr;
    // The file exists and could be read, so it is the write access asked for that is refused.
    EXPECT_EQ(open("\\??\\D:\\a.bin", handle, 0, 0, FILE_WRITE_DATA), STATUS_ACCESS_DENIED);
    EXPECT_EQ(open("\\??\\D:\\a.bin", handle, FILE_DIRECTORY_FILE), STATUS_NOT_SUPPORTED);
    // Neither refused open may leave a value behind that a caller could mistake for a handle.
    EXPECT_EQ(handle, nullptr);
}

TEST_F(IoFileTest, AFifoIsNotOpenedAndDoesNotBlock) {
    // Opening a FIFO for reading normally waits for a writer. None comes here, so an open that
    // waited would hang the test.
    ASSERT_EQ(mkfifo((root_ / "volume" / "pipe").c_str(), 0600), 0);
    HANDLE handle = nullptr;
    EXPECT_EQ(open("\\??\\D:\\pipe", handle), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(IoFileTest, UnbufferedReadsMustBeSectorAligned) {
    write("volume/a.bin", 8192);
    HANDLE handle = nullptr;
    ASSERT_EQ(open("\\??\\D:\\a.bin", handle, FILE_NO_INTERMEDIATE_BUFFERING), STATUS_SUCCESS);
    // Aligned well beyond a sector, so that buffer + 1 below is misaligned by exactly one byte.
    alignas(4096) static uint8_t buffer[4096 + 512];
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = 512;
    // Offset 512 and length 4096 are both multiples of 512, which is enough; the offset need not
    // be a multiple of the length.
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 4096, &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], uint8_t(512 * 7 + 3));
    // 2352 is 4 * 512 + 304, so the length alone breaks the rule. The two reads after it break it
    // by buffer address and by offset, one at a time.
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 2352, &offset, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer + 1, 512, &offset, nullptr),
        STATUS_INVALID_PARAMETER);
    offset.QuadPart = 100;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 512, &offset, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoFileTest, OpenFailureFromTheFaultPlanAndReadHook) {
    write("volume/a.bin", 4096);
    // No successes first and one failure: the next open fails and the one after it works.
    sys().addFault({nt::kFileOpenTag, 0, 1});
    HANDLE handle = nullptr;
    EXPECT_EQ(open("\\??\\D:\\a.bin", handle), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(open("\\??\\D:\\a.bin", handle), STATUS_SUCCESS);

    std::vector<uint64_t> offsets;
    // Called for each read with the object name and offset; a failure status it returns becomes
    // the result of the read. Here offset 1024 passes and 2048 fails.
    sys().setFileReadHook([&](std::string_view name, uint64_t offset, ULONG) {
        EXPECT_EQ(name, "\\??\\D:\\a.bin");
        offsets.push_back(offset);
        return offset >= 2048 ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
    });
    uint8_t buffer[1024];
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = 1024;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 1024, &offset, nullptr),
              STATUS_SUCCESS);
    offset.QuadPart = 2048;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 1024, &offset, nullptr),
              STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1024, 2048}));
    // The hook refers to the local vector, so it must be gone before the test returns.
    sys().setFileReadHook(nullptr);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoFileTest, AHandleLeftOpenIsReported) {
    write("volume/a.bin", 10);
    HANDLE handle = nullptr;
    ASSERT_EQ(open("\\??\\D:\\a.bin", handle), STATUS_SUCCESS);
    const auto problems = sys().checkClean();
    ASSERT_EQ(problems.size(), 1u);
    // The message gives the object name used for the open, not the host path.
    EXPECT_EQ(problems[0], "file handle left open: \\??\\D:\\a.bin");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoFileTest, VolumesAndObjectNamesOfHostPaths) {
    // A drive must be a letter and its directory must exist; otherwise setVolume returns false.
    EXPECT_FALSE(sys().setVolume('1', root_));
    EXPECT_FALSE(sys().setVolume('E', root_ / "missing"));
    ASSERT_TRUE(sys().setVolume('e', root_ / "outside"));
    // Set as 'e' but stored as 'E': letters are brought to upper case.
    EXPECT_EQ(sys().volumes().count('E'), 1u);
    // No disc.iso was written in this test, so the name is worked out from the path and does not
    // need the file.
    EXPECT_EQ(sys().objectNameOf(root_ / "volume" / "Images" / "disc.iso"),
              "\\??\\D:\\Images\\disc.iso");
    // The ".." is resolved before the volume is looked for, leaving x directly under the volume.
    EXPECT_EQ(sys().objectNameOf(root_ / "volume" / "Images" / ".." / "x"), "\\??\\D:\\x");
    // Below root_ but in neither volume, so there is no object name and the result is empty.
    EXPECT_EQ(sys().objectNameOf(root_ / "elsewhere"), "");
    sys().removeVolume('e');
    EXPECT_EQ(sys().objectNameOf(root_ / "outside" / "a"), "");
}

// What the close tells of a file its reader read whole: written meanwhile (within what was read
// or past it) it has changed, and the digest at close is of the bytes read as they are then;
// renamed over (a new file under the old name) or left alone it has not.
TEST_F(IoFileTest, TheCloseTellsWhetherTheFileChangedUnderItsReader) {
    struct Case {
        const char* name;
        // Runs after the whole file was read and before the handle is closed.
        std::function<void(const fs::path& path)> meanwhile;
        bool changed;
        bool sameBytes; // the bytes read are still what the file holds there
    };
    // Opening for both input and output keeps the contents. Byte 10 held 10 * 7 + 3 = 73, which is
    // 'I', so writing 'X' really changes it.
    const auto overwrite = [](const fs::path& path) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put('X');
    };
    // The temporary stream closes at the end of its statement, so the new file is complete before
    // the rename. The open handle still refers to the old file, which nobody wrote to.
    const auto renameOver = [this](const fs::path& path) {
        std::ofstream(root_ / "volume" / "new.iso", std::ios::binary) << std::string(100, 'N');
        fs::rename(root_ / "volume" / "new.iso", path);
    };
    const auto grow = [](const fs::path& path) {
        std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, false, true},
        {"written over", overwrite, true, false},
        {"grown", grow, true, true},
        {"renamed over", renameOver, false, true},
    };
    for (const Case& c : cases) {
        // Empty at the start of each case, so a close that did not call the hook is noticed.
        std::optional<nt::System::FileReadSummary> told;
        sys().setFileCloseHook([&](const nt::System::FileReadSummary& summary) { told = summary; });
        const fs::path path = write("volume/disc.iso", 4096);
        // Made an hour ago: a write now moves its time however coarse the file system's clock.
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
        HANDLE handle = nullptr;
        ASSERT_EQ(open("\\??\\D:\\disc.iso", handle), STATUS_SUCCESS) << c.name;
        std::vector<uint8_t> buffer(4096);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at{};
        ASSERT_EQ(
            ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer.data(), 4096, &at, nullptr),
            STATUS_SUCCESS);
        c.meanwhile(path);
        ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
        // Removed while told, which the hook refers to, is still in scope.
        sys().setFileCloseHook({});
        ASSERT_TRUE(told) << c.name;
        // Counts what was read, so the file that grew to 4100 bytes still gives 4096.
        EXPECT_EQ(told->bytes, 4096u) << c.name;
        EXPECT_EQ(told->changedWhileOpen, c.changed) << c.name;
        // The second digest is there just when a change was seen; an unchanged file has no need of
        // one.
        EXPECT_EQ(told->sha256AtClose.has_value(), c.changed) << c.name;
        if (told->sha256AtClose) {
            // Both digests cover the 4096 bytes read: text added after them leaves the two equal,
            // an overwritten byte does not.
            EXPECT_EQ(*told->sha256AtClose == told->sha256, c.sameBytes) << c.name;
        }
        fs::remove(path);
    }
}

// The access check is the token's: a client reads only what it could read itself.
class IoFileAccessTest : public IoFileTest {
protected:
    // The skip returns from SetUp before a system or a directory is made.
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "switching identity needs root";
        IoFileTest::SetUp();
    }
    // Builds the identity an open is made with; without the third argument it has no supplementary
    // groups.
    static std::shared_ptr<const nt::AccessToken> Token(uint32_t uid, uint32_t gid,
                                                        std::vector<uint32_t> groups = {}) {
        auto token = std::make_shared<nt::AccessToken>();
        token->uid = uid;
        token->gid = gid;
        token->groups = std::move(groups);
        return token;
    }
};

TEST_F(IoFileAccessTest, OpensAsTheTokensUser) {
    const fs::path own = write("volume/own.iso", 10);
    ASSERT_EQ(chown(own.c_str(), 40001, 40001), 0);
    // Mode 0640 lets the owner write and read, the group read, and others do nothing, which gives
    // each case below its own outcome.
    ASSERT_EQ(chmod(own.c_str(), 0640), 0);
    // The directories must be searchable by the test users.
    for (const fs::path& dir : {root_, root_ / "volume"})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    struct Case {
        const char* who;
        std::shared_ptr<const nt::AccessToken> token;
        NTSTATUS status;
    };
    // The group member matches neither the owner nor the file's group by its main ids, so success
    // depends on the supplementary group being applied. The null token stands for the host itself,
    // here root.
    const Case cases[] = {
        {"owner", Token(40001, 40001), STATUS_SUCCESS},
        {"group member", Token(40002, 40009, {40001}), STATUS_SUCCESS},
        {"stranger", Token(40002, 40002), STATUS_ACCESS_DENIED},
        {"system", nullptr, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // Applies to opens by this thread until the end of the iteration, when the scope ends.
        nt::TokenScope scope(c.token);
        HANDLE handle = nullptr;
        EXPECT_EQ(open("\\??\\D:\\own.iso", handle), c.status) << c.who;
        if (handle != nullptr) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
        // Back to the host's identity after each open.
        EXPECT_EQ(access(own.c_str(), R_OK), 0);
    }
}

// The capabilities a service can be given instead of root: effective and permitted, nothing
// else. False when the kernel refuses.
bool KeepOnlyCapabilities(uint32_t capabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    data[0].effective = capabilities;
    data[0].permitted = capabilities;
    return syscall(SYS_capset, &header, data) == 0;
}

// A host that runs as a user of its own rather than root switches to a client's identity when
// it holds CAP_SETUID and CAP_SETGID, and refuses every other user's open without them. Each
// host is a child process, since dropping root is for good.
TEST_F(IoFileAccessTest, AHostOfItsOwnUserSwitchesOnlyWithTheCapabilitiesToDoSo) {
    const fs::path own = write("volume/own.iso", 10);
    ASSERT_EQ(chown(own.c_str(), 40001, 40001), 0);
    // Mode 0600 leaves nothing to group or others, so the host's user 40005 cannot open the file
    // as itself.
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    for (const fs::path& dir : {root_, root_ / "volume"})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    constexpr uid_t kHostUser = 40005;
    // The CAP_ constants are bit numbers, so each is shifted into a mask before it is used.
    constexpr uint32_t kSwitch = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    struct Case {
        const char* host;
        uint32_t capabilities;
        NTSTATUS ownerOpens; // the file's owner, as a client
        NTSTATUS hostOpens;  // the host for itself: the file is not its own
    };
    // CAP_SETUID alone is not enough, because a client's groups have to be taken on as well as its
    // user id.
    const Case cases[] = {
        {"with CAP_SETUID and CAP_SETGID", kSwitch, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {"with CAP_SETUID alone", 1u << CAP_SETUID, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {"without capabilities", 0, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The order of the steps matters: groups and group id change while the process is still
        // root, as it may not do so afterwards. Leaving root clears the effective set even with
        // PR_SET_KEEPCAPS, so the chosen capabilities are raised again last, from the permitted
        // set that was kept.
        if (child == 0) {
            // Keep the permitted set across the change of user, then only the chosen ones.
            if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(kHostUser, kHostUser, kHostUser) != 0 ||
                setresuid(kHostUser, kHostUser, kHostUser) != 0 ||
                !KeepOnlyCapabilities(c.capabilities))
                _exit(90);
            // The child cannot report through the parent's test framework, so each failed check
            // sets a bit of its exit status.
            int failures = 0;
            HANDLE handle = nullptr;
            {
                // The inner block ends the client's identity before the host opens the file for
                // itself.
                nt::TokenScope scope(Token(40001, 40001));
                if (open("\\??\\D:\\own.iso", handle) != c.ownerOpens)
                    failures |= 1;
                if (handle != nullptr)
                    ZwClose(handle);
                // Cleared so that the check after the next open does not close the same handle
                // twice.
                handle = nullptr;
            }
            if (open("\\??\\D:\\own.iso", handle) != c.hostOpens)
                failures |= 2;
            // After this the thread's file-system user is read with setfsuid(-1): an invalid id
            // changes nothing, and the call returns the id in force.
            if (handle != nullptr)
                ZwClose(handle);
            // The thread acts as the host again: its own files stay its own.
            if (syscall(SYS_setfsuid, uid_t(-1)) != long(kHostUser))
                failures |= 4;
            // Ends the child here, without running the exit handlers or the rest of the test
            // copied from the parent.
            _exit(failures);
        }
        int status = 0;
        // Each child is waited for before the next is forked, so none is left behind and its
        // status belongs to this case.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status to decode, so that is ruled out first.
        ASSERT_TRUE(WIFEXITED(status)) << c.host;
        // The bits add up to 7 at most, so 90 cannot be mistaken for a mix of failed checks; 5,
        // for example, means the owner's open and the identity afterwards.
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.host
                                          << " (1: the owner's open, 2: the host's own "
                                             "open, 4: identity left switched, 90: "
                                             "set-up)";
    }
}

} // namespace
