// The verifier: each check stops the process with its message (death tests), and a second
// system at a time is refused. Death tests run in "threadsafe" style so that they also work
// in processes that have threads (ThreadSanitizer's own among them).
#include <gtest/gtest.h>

#include <thread>

#include "nt/ex.h"
#include "nt/ke.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

// Forbidden calls run inside EXPECT_DEATH, in a child process whose error output must match the
// given pattern, so the IRQL raised or lock taken there leaves the parent's system as it was.
// Calls that are allowed, or whose problem is only listed, run directly in the test process and
// have to undo what they did. The last test builds its own nt::System with a handler that collects
// messages in place of stopping the process.
class VerifierDeathTest : public SystemFixture {
protected:
    void SetUp() override {
        // The threadsafe style starts the test binary again for each death test, and the child
        // runs this SetUp too, so the forbidden call finds a system of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SystemFixture::SetUp();
    }
};

LARGE_INTEGER OneSecond() {
    LARGE_INTEGER value;
    // A negative time is relative, in units of 100 ns: 10,000,000 of them are one second.
    value.QuadPart = -10'000'000;
    return value;
}

TEST_F(VerifierDeathTest, WaitAtDispatchLevel) {
    // The zeroed event is not signaled and the time-out is not zero, so the call would really have
    // to wait.
    EXPECT_DEATH(
        {
            KEVENT event{};
            KfRaiseIrql(DISPATCH_LEVEL);
            LARGE_INTEGER timeout = OneSecond();
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "VERIFIER: wait at DISPATCH_LEVEL");
}

TEST_F(VerifierDeathTest, DelayAtDispatchLevel) {
    EXPECT_DEATH(
        {
            KfRaiseIrql(DISPATCH_LEVEL);
            LARGE_INTEGER interval = OneSecond();
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        },
        "VERIFIER: wait at DISPATCH_LEVEL");
}

TEST_F(VerifierDeathTest, WaitWithASpinLockHeld) {
    // Taking the lock also raises the IRQL to DISPATCH_LEVEL, so both wait rules are broken here;
    // the message has to name the lock.
    EXPECT_DEATH(
        {
            KEVENT event{};
            KSPIN_LOCK lock = 0;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "VERIFIER: wait with a spin lock held");
}

// Polling (a zero time-out) does not wait, so it is allowed at DISPATCH_LEVEL.
TEST_F(VerifierDeathTest, PollingAtDispatchLevelIsAllowed) {
    KEVENT event{};
    // This runs in the test process itself, so the old IRQL is kept and restored below.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KfLowerIrql(old);
}

TEST_F(VerifierDeathTest, SpinLockReleasedByANonHolder) {
    // The thread that releases is not the one that acquired. The join keeps lock alive while the
    // lambda uses it by reference.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock = 0;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            std::thread([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).join();
        },
        "VERIFIER: spin lock released by a thread that does not hold it");
}

TEST_F(VerifierDeathTest, SpinLockReleasedWhenFree) {
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock = 0;
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "VERIFIER: spin lock released by a thread that does not hold it");
}

TEST_F(VerifierDeathTest, SpinLockAcquiredRecursively) {
    // A second acquire by the same thread could otherwise spin forever, since the only thread able
    // to release the lock is the one spinning.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock = 0;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "VERIFIER: spin lock acquired recursively");
}

TEST_F(VerifierDeathTest, IrqlMovedTheWrongWay) {
    EXPECT_DEATH(
        {
            KfRaiseIrql(DISPATCH_LEVEL);
            KfRaiseIrql(PASSIVE_LEVEL);
        },
        "VERIFIER: KfRaiseIrql to IRQL 0 lowers IRQL 2");
    // The raise above happened in another child, so this one still starts at IRQL 0, and going to
    // 2 is a raise.
    EXPECT_DEATH(KfLowerIrql(DISPATCH_LEVEL), "VERIFIER: KfLowerIrql to IRQL 2 raises IRQL 0");
}

TEST_F(VerifierDeathTest, FreeOfAnUnknownBlock) {
    // The address of a local differs from run to run, so the pattern accepts any hex number.
    EXPECT_DEATH(
        {
            int notPool = 0;
            ExFreePool(&notPool);
        },
        "VERIFIER: ExFreePool of 0x[0-9a-f]+, which is not an allocated block");
}

TEST_F(VerifierDeathTest, DoubleFree) {
    // The second free must be told apart from that of an unknown block: the message says the block
    // was already freed.
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Dbl "));
            ExFreePool(p);
            ExFreePool(p);
        },
        "VERIFIER: ExFreePool of .*already freed");
}

TEST_F(VerifierDeathTest, FreeWithTheWrongTag) {
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Righ"));
            ExFreePoolWithTag(p, PoolTag("Wrng"));
        },
        "VERIFIER: ExFreePoolWithTag .* with tag 'Wrng', but the block was allocated with tag "
        "'Righ'");
}

// Pool still allocated when the verifier looks is reported by tag (not fatal: the test decides).
TEST_F(VerifierDeathTest, LeakedPoolIsReportedByTag) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("KlnX"));
    // The block is still allocated here, and its size is reported as requested, 24 bytes.
    auto problems = sys().checkClean();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "pool leaked: tag 'KlnX': 1 blocks, 24 bytes");
    ExFreePool(p);
}

TEST_F(VerifierDeathTest, DefaultHandlerAbortsWithTheMessage) {
    // The anchor and the newline pin the whole line: the default handler puts "VERIFIER: " before
    // the message it is given.
    EXPECT_DEATH(sys().reportViolation("custom check"), "^VERIFIER: custom check\n");
}

// A custom handler sees the message instead, and the call goes on.
TEST(VerifierHandlerTest, CustomHandlerReceivesViolations) {
    // Declared before the system, so that the list outlives it and the handler's reference stays
    // valid until the system is gone.
    std::vector<std::string> seen;
    nt::SystemOptions options;
    options.onViolation = [&](const std::string& message) { seen.push_back(message); };
    nt::System system(options);
    KSPIN_LOCK lock = 0;
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "spin lock released by a thread that does not hold it");
    // Refusal does not depend on the handler stopping the process: the message is delivered, and
    // the constructor throws as well. The first system stays the current one.
    EXPECT_THROW(nt::System second, std::logic_error);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "a second nt::System was created while one exists");
    EXPECT_TRUE(nt::System::exists());
    EXPECT_EQ(&nt::System::current(), &system);
}

} // namespace
