// Client security contexts: capture, impersonation, revert, and the token's lifetime under the
// verifier.
#include <gtest/gtest.h>

#include <thread>

#include "nt/ex.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "nt/se.h"
#include "system_fixture.h"

namespace {

using kilnar_test::SystemFixture;

// Checks who a thread acts for and how many token blocks stay alive as client contexts are
// captured, impersonated, reverted and deleted. A TokenScope gives the thread an identity, a
// capture stores a token in a context, and impersonation makes a thread act for that token until
// it reverts. The context and an impersonating thread each hold a reference, so the token's pool
// block goes when the last of them lets go. Tests read the identity through ActingUid and the live
// blocks through tokens().
std::shared_ptr<const nt::AccessToken> User(uint32_t uid) {
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = uid;
    token->gid = uid;
    return token;
}

// The structure carries its own size in its first field. The final FALSE is EffectiveOnly.
SECURITY_QUALITY_OF_SERVICE Qos(SECURITY_IMPERSONATION_LEVEL level, BOOLEAN tracking) {
    return SECURITY_QUALITY_OF_SERVICE{sizeof(SECURITY_QUALITY_OF_SERVICE), level, tracking, FALSE};
}

// The uid the calling thread acts for; -1 for the system.
int64_t ActingUid() {
    auto token = nt::CurrentToken();
    return token ? int64_t(token->uid) : -1;
}

class ClientSecurityTest : public SystemFixture {
protected:
    // Captures the calling thread's context as the job requests do.
    SECURITY_CLIENT_CONTEXT capture(SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation,
                                    BOOLEAN tracking = SECURITY_STATIC_TRACKING) {
        SECURITY_CLIENT_CONTEXT context{};
        auto qos = Qos(level, tracking);
        // EXPECT is used because ASSERT needs a function returning void. The caller owns the
        // context and must release its token, or the block counts as leaked.
        EXPECT_EQ(SeCreateClientSecurity(KeGetCurrentThread(), &qos, FALSE, &context),
                  STATUS_SUCCESS);
        return context;
    }
    // Counts blocks by the token tag, so pool use of other kinds does not disturb the expected
    // numbers.
    size_t tokens() { return sys().outstandingBlocks(nt::kTokenTag); }
};

TEST_F(ClientSecurityTest, ImpersonationActsForTheClientUntilRevert) {
    SECURITY_CLIENT_CONTEXT context;
    {
        // The client's identity ends with this block while the context lives on, so the later
        // impersonation must rely on the token the context holds.
        nt::TokenScope client(User(1001));
        context = capture();
    }
    // Static tracking yields an impersonation token, the client's snapshot; dynamic tracking,
    // tested below, yields the primary token itself.
    EXPECT_EQ(SeTokenType(context.ClientToken), TokenImpersonation);
    EXPECT_FALSE(context.DirectlyAccessClientToken);
    EXPECT_EQ(context.SecurityQos.ImpersonationLevel, SecurityImpersonation);

    nt::TokenScope server(User(500));
    EXPECT_EQ(ActingUid(), 500);
    // A null thread means the calling one, as the change in ActingUid shows.
    SeImpersonateClient(&context, nullptr);
    EXPECT_EQ(ActingUid(), 1001);
    // The snapshot is the client's, whatever the client does later.
    PsRevertToSelf();
    // Reverting uncovers the identity of the enclosing TokenScope, 500, and not the system's.
    EXPECT_EQ(ActingUid(), 500);

    SeDeleteClientSecurity(&context);
    EXPECT_EQ(context.ClientToken, nullptr);
    EXPECT_EQ(tokens(), 0u);
}

TEST_F(ClientSecurityTest, TheSystemCanBeCapturedAndImpersonatedToo) {
    SECURITY_CLIENT_CONTEXT context = capture();
    // Acting for 500 first makes the -1 below meaningful: without this scope the thread would show
    // -1 before impersonating as well.
    nt::TokenScope server(User(500));
    SeImpersonateClient(&context, KeGetCurrentThread());
    EXPECT_EQ(ActingUid(), -1);
    PsRevertToSelf();
    EXPECT_EQ(ActingUid(), 500);
    SeDeleteClientSecurity(&context);
}

TEST_F(ClientSecurityTest, ImpersonationBelongsToItsThreadAlone) {
    SECURITY_CLIENT_CONTEXT context;
    {
        nt::TokenScope client(User(1001));
        context = capture();
    }
    SeImpersonateClient(&context, nullptr);
    // Starts at 0, which is neither the system's -1 nor the client's 1001, so a value that was
    // never written would fail the check. The join makes the read below safe.
    int64_t seenElsewhere = 0;
    std::thread other([&] { seenElsewhere = ActingUid(); });
    other.join();
    EXPECT_EQ(seenElsewhere, -1);
    EXPECT_EQ(ActingUid(), 1001);
    PsRevertToSelf();
    SeDeleteClientSecurity(&context);
}

TEST_F(ClientSecurityTest, AnImpersonatedTokenOutlivesItsContext) {
    SECURITY_CLIENT_CONTEXT context;
    {
        nt::TokenScope client(User(1001));
        context = capture();
    }
    SeImpersonateClient(&context, nullptr);
    // The context is deleted before the revert on purpose: this drops its reference while the
    // thread still impersonates.
    SeDeleteClientSecurity(&context);
    EXPECT_EQ(tokens(), 1u); // the thread's own reference
    EXPECT_EQ(ActingUid(), 1001);
    PsRevertToSelf();
    EXPECT_EQ(tokens(), 0u);
}

TEST_F(ClientSecurityTest, ObjectDereferenceReleasesTheClientToken) {
    SECURITY_CLIENT_CONTEXT context = capture();
    ASSERT_EQ(tokens(), 1u);
    // The returned values are the counts after each call: a fresh capture holds 1, so they run 2,
    // 1, 0 and the last call frees the block. The context still holds the old pointer, so
    // SeDeleteClientSecurity must not be called on it afterwards.
    EXPECT_EQ(ObfReferenceObject(context.ClientToken), 2);
    EXPECT_EQ(ObfDereferenceObject(context.ClientToken), 1);
    EXPECT_EQ(ObfDereferenceObject(context.ClientToken), 0);
    EXPECT_EQ(tokens(), 0u);
}

TEST_F(ClientSecurityTest, DynamicTrackingRefersToTheClientsOwnToken) {
    SECURITY_CLIENT_CONTEXT first;
    {
        nt::TokenScope client(User(1001));
        first = capture(SecurityImpersonation, SECURITY_DYNAMIC_TRACKING);
    }
    EXPECT_EQ(SeTokenType(first.ClientToken), TokenPrimary);
    EXPECT_TRUE(first.DirectlyAccessClientToken);

    // A thread that impersonates passes on the token it impersonates, not a copy.
    SeImpersonateClient(&first, nullptr);
    SECURITY_CLIENT_CONTEXT second = capture(SecurityImpersonation, SECURITY_DYNAMIC_TRACKING);
    EXPECT_EQ(second.ClientToken, first.ClientToken);
    // Both contexts and the impersonating thread share one block, so it takes the revert and both
    // deletions below to bring the count to 0.
    EXPECT_EQ(tokens(), 1u);
    PsRevertToSelf();
    SeDeleteClientSecurity(&second);
    SeDeleteClientSecurity(&first);
    EXPECT_EQ(tokens(), 0u);
}

TEST_F(ClientSecurityTest, AClientImpersonatingBelowTheLevelAskedForIsRefused) {
    // Impersonating this token leaves the thread at identification level, lower than the
    // impersonation level requested next.
    SECURITY_CLIENT_CONTEXT identification = capture(SecurityIdentification);
    SeImpersonateClient(&identification, nullptr);
    SECURITY_CLIENT_CONTEXT refused{};
    auto qos = Qos(SecurityImpersonation, SECURITY_STATIC_TRACKING);
    EXPECT_EQ(SeCreateClientSecurity(nullptr, &qos, FALSE, &refused),
              STATUS_BAD_IMPERSONATION_LEVEL);
    // Nothing was captured, so there is no token to delete for this context.
    EXPECT_EQ(refused.ClientToken, nullptr);
    PsRevertToSelf();
    SeDeleteClientSecurity(&identification);
}

TEST_F(ClientSecurityTest, TheFaultPlanMakesTheCaptureFail) {
    // Lets one token allocation through and fails the one after it, so the first capture succeeds
    // and the second does not.
    sys().addFault({nt::kTokenTag, 1, 1});
    SECURITY_CLIENT_CONTEXT first = capture();
    SECURITY_CLIENT_CONTEXT second{};
    auto qos = Qos(SecurityImpersonation, SECURITY_STATIC_TRACKING);
    EXPECT_EQ(SeCreateClientSecurity(nullptr, &qos, FALSE, &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second.ClientToken, nullptr);
    EXPECT_EQ(tokens(), 1u);
    SeDeleteClientSecurity(&first);
}

TEST_F(ClientSecurityTest, AContextNeverReleasedIsALeak) {
    SECURITY_CLIENT_CONTEXT context = capture();
    auto problems = sys().checkClean();
    // Asserted, not expected, because the next line indexes the first entry.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("pool leaked: tag 'SeTk'"), std::string::npos) << problems[0];
    SeDeleteClientSecurity(&context);
    // The check reports the present state: once the token is released, a second call finds
    // nothing.
    EXPECT_TRUE(sys().checkClean().empty());
}

// Lives on the test's stack and is written by the thread, so the test must wait for the thread to
// end before reading it or returning.
struct ImpersonatingThread {
    SECURITY_CLIENT_CONTEXT* context;
    int64_t actedFor = 0;
};

void ImpersonateAndEnd(PVOID argument) {
    auto* work = static_cast<ImpersonatingThread*>(argument);
    // Takes a reference for this thread that the routine never drops, leaving it to the thread's
    // end to do so.
    SeImpersonateClient(work->context, nullptr);
    work->actedFor = ActingUid();
    // Ends without reverting.
}

TEST_F(ClientSecurityTest, ASystemThreadThatEndsImpersonatingGivesTheTokenBack) {
    SECURITY_CLIENT_CONTEXT context;
    {
        nt::TokenScope client(User(1001));
        context = capture();
    }
    ImpersonatingThread work{&context};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   ImpersonateAndEnd, &work),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // Takes a reference to the thread object before the handle is closed, so the object can still
    // be waited on.
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // A null timeout waits without limit. Once it returns, the thread has ended and its result can
    // be read.
    ASSERT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(work.actedFor, 1001);
    SeDeleteClientSecurity(&context);
    // With the context's reference gone, the count would still be 1 if the ended thread had kept
    // its own.
    EXPECT_EQ(tokens(), 0u);
}

} // namespace
