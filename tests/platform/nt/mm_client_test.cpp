// Client memory: probes and copies through the client's address space. A bad client pointer
// raises STATUS_ACCESS_VIOLATION; it never crashes the system.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nt/ex.h"
#include "nt/io.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

NTSTATUS Raised(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

class MmClientTest : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        // An address in user space that cannot be reached: a page kept mapped without access,
        // so nothing else can take its place while the test runs.
        void* p = mmap(nullptr, pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        unmapped_ = static_cast<char*>(p);
    }
    void TearDown() override {
        if (unmapped_ != nullptr)
            munmap(unmapped_, pageSize());
        SystemFixture::TearDown();
    }
    static size_t pageSize() { return size_t(sysconf(_SC_PAGESIZE)); }
    std::unique_ptr<nt::ClientAddressSpace> space_ = nt::MakeSelfAddressSpace();
    char* unmapped_ = nullptr;
};

TEST_F(MmClientTest, CopiesReachTheClientsMemory) {
    nt::ClientScope scope(UserMode, space_.get());
    char client[8] = "client";
    char system[8] = {};
    MmCopyFromClient(system, client, sizeof client);
    EXPECT_STREQ(system, "client");
    MmCopyToClient(client, "answer", 7);
    EXPECT_STREQ(client, "answer");
}

// The own address space is this process's: in a child after a fork, the child's memory, never
// the parent's (whose id an earlier copy may have learnt).
TEST_F(MmClientTest, CopiesInAForkedChildReachTheChildsMemory) {
    nt::ClientScope scope(UserMode, space_.get());
    char client[8] = "parent";
    MmCopyToClient(client, "parent", 7); // the parent's id is known from here on
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MmCopyToClient(client, "child", 6);
        _exit(std::strcmp(client, "child") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's copy went astray";
    EXPECT_STREQ(client, "parent");
}

TEST_F(MmClientTest, BadClientPointersRaiseAccessViolation) {
    nt::ClientScope scope(UserMode, space_.get());
    char buffer[16] = {};
    auto* kernelHalf = reinterpret_cast<char*>(uintptr_t(0xFFFF800000001000ULL));
    auto* wrapping = reinterpret_cast<char*>(UINTPTR_MAX - 4);
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"read unmapped", [&] { MmCopyFromClient(buffer, unmapped_, 16); }},
        {"write unmapped", [&] { MmCopyToClient(unmapped_, buffer, 16); }},
        {"read null", [&] { MmCopyFromClient(buffer, nullptr, 1); }},
        {"read kernel half", [&] { MmCopyFromClient(buffer, kernelHalf, 1); }},
        {"probe null", [&] { ProbeForRead(nullptr, 4, 1); }},
        {"probe kernel half", [&] { ProbeForWrite(kernelHalf, 4, 1); }},
        {"probe wrapping", [&] { ProbeForRead(wrapping, 16, 1); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised(c.body), STATUS_ACCESS_VIOLATION) << c.name;
}

// Faults of every kind the client's memory can raise end the copy, on either side of it: a
// page without access, one that may only be read, a copy that runs off its mapping's end and
// a file mapping past the file's end (a bus error, not a segmentation fault).
TEST_F(MmClientTest, EveryKindOfFaultInACopyRaisesAccessViolation) {
    nt::ClientScope scope(UserMode, space_.get());
    const size_t page = pageSize();
    void* pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto* first = static_cast<char*>(pages);
    ASSERT_EQ(mprotect(first + page, page, PROT_NONE), 0);
    void* readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    FILE* empty = tmpfile();
    ASSERT_NE(empty, nullptr);
    void* pastEnd = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(empty), 0);
    ASSERT_NE(pastEnd, MAP_FAILED);

    std::vector<char> buffer(64, 'x');
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"write to a read-only page", [&] { MmCopyToClient(readOnly, buffer.data(), 8); }},
        {"read across the mapping's end",
         [&] { MmCopyFromClient(buffer.data(), first + page - 8, 16); }},
        {"write across the mapping's end",
         [&] { MmCopyToClient(first + page - 8, buffer.data(), 16); }},
        {"read past a file's end", [&] { MmCopyFromClient(buffer.data(), pastEnd, 8); }},
        {"write past a file's end", [&] { MmCopyToClient(pastEnd, buffer.data(), 8); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised(c.body), STATUS_ACCESS_VIOLATION) << c.name;
    // What lies inside the mapping was reachable all along.
    std::fill(buffer.begin(), buffer.end(), 'x'); // a copy cut short may have filled part of it
    EXPECT_EQ(Raised([&] { MmCopyToClient(first + page - 8, buffer.data(), 8); }), STATUS_SUCCESS);
    EXPECT_EQ(std::string(first + page - 8, 8), "xxxxxxxx");

    munmap(pastEnd, page);
    fclose(empty);
    munmap(readOnly, page);
    munmap(pages, 2 * page);
}

// The copy's fault handling is for the copy alone: a bad pointer anywhere else in the process,
// or the signal sent, still ends it, as it would without the platform.
TEST_F(MmClientTest, AFaultOutsideACopyStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            nt::ClientScope scope(UserMode, space_.get());
            char buffer[8] = {};
            EXPECT_EQ(Raised([&] { MmCopyFromClient(buffer, unmapped_, 8); }),
                      STATUS_ACCESS_VIOLATION);
            *static_cast<volatile char*>(static_cast<void*>(unmapped_)) = 1;
            std::fprintf(stderr, "the fault was swallowed\n");
            std::exit(0);
        },
        "");
    // A segmentation fault somebody sends is no fault of the copy's either.
    EXPECT_DEATH(
        {
            nt::ClientScope scope(UserMode, space_.get());
            char buffer[8] = {};
            EXPECT_EQ(Raised([&] { MmCopyFromClient(buffer, unmapped_, 8); }),
                      STATUS_ACCESS_VIOLATION);
            raise(SIGSEGV);
            std::fprintf(stderr, "the signal was swallowed\n");
            std::exit(0);
        },
        "");
}

TEST_F(MmClientTest, ProbesCheckAlignmentAndIgnoreEmptyRanges) {
    nt::ClientScope scope(UserMode, space_.get());
    alignas(8) char buffer[16];
    EXPECT_EQ(Raised([&] { ProbeForRead(buffer + 1, 4, 4); }), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(Raised([&] { ProbeForWrite(buffer + 2, 4, 4); }), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(Raised([&] { ProbeForRead(buffer, 16, 8); }), STATUS_SUCCESS);
    // A zero length checks nothing, not even the pointer.
    EXPECT_EQ(Raised([&] { ProbeForRead(nullptr, 0, 4); }), STATUS_SUCCESS);
    EXPECT_EQ(Raised([&] { MmCopyFromClient(buffer, unmapped_, 0); }), STATUS_SUCCESS);
}

// A kernel-mode caller has no client address space: only alignment is checked, and copies
// are plain memory copies.
TEST_F(MmClientTest, KernelModeCallersOnlyCheckAlignment) {
    alignas(4) char buffer[8] = "kernel";
    EXPECT_EQ(Raised([&] { ProbeForRead(buffer, 4, 4); }), STATUS_SUCCESS);
    EXPECT_EQ(Raised([&] { ProbeForRead(buffer + 1, 4, 4); }), STATUS_DATATYPE_MISALIGNMENT);
    char copy[8] = {};
    MmCopyFromClient(copy, buffer, sizeof buffer);
    EXPECT_STREQ(copy, "kernel");
}

TEST_F(MmClientTest, ScopeRestoresThePreviousClient) {
    char buffer[4] = {};
    {
        nt::ClientScope outer(UserMode, space_.get());
        {
            nt::ClientScope inner(KernelMode, nullptr);
            EXPECT_EQ(Raised([&] { ProbeForRead(unmapped_, 4, 1); }), STATUS_SUCCESS);
        }
        EXPECT_EQ(Raised([&] { MmCopyFromClient(buffer, unmapped_, 4); }), STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(Raised([&] { ProbeForRead(nullptr, 4, 1); }), STATUS_SUCCESS);
}

} // namespace
