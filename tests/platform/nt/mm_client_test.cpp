// Client memory: probes and copies through the client's address space. A bad client pointer
// raises STATUS_ACCESS_VIOLATION; it never crashes the system.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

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
