// The iSCSI transport without a network: what a session's troubles become for the SCSI port,
// logging in again after them, the CHAP file's rules and the URLs refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "targets/iscsi_target.h"

namespace targets {
namespace {

using scsiport::DataDirection;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using scsiport::TransportFailure;

// A session that answers INQUIRY, then the replies a test queues; it counts its log-ins.
class FakeSession final : public IscsiSession {
public:
    // The target takes ownership of its session, so the test keeps the script and the counters out
    // here, where it can still reach them. The session holds only a reference: a Counts must
    // outlive the target that uses it.
    struct Counts {
        int logins = 0;
        int logouts = 0;
        std::deque<bool> loginResults; // empty: log-ins succeed
        std::deque<IscsiReply> replies;
        uint32_t lastTimeout = 0;
    };
    explicit FakeSession(Counts& counts) : counts_(counts) {}

    // Refused attempts count as log-ins too. Each call uses up one queued result, and once the
    // queue is empty every further call succeeds.
    bool connect(std::string& error) override {
        ++counts_.logins;
        bool ok = true;
        if (!counts_.loginResults.empty()) {
            ok = counts_.loginResults.front();
            counts_.loginResults.pop_front();
        }
        if (!ok)
            error = "login refused";
        return ok;
    }
    void disconnect() override { ++counts_.logouts; }
    IscsiReply command(const ScsiCommand& command, uint32_t timeoutSeconds) override {
        counts_.lastTimeout = timeoutSeconds;
        // INQUIRY is answered apart from the queue because the target asks for the identity while
        // it is being created, before a test has queued anything. The buffer must hold at least 36
        // bytes.
        if (command.cdb[0] == 0x12) {
            // Type 5, the removable bit 0x80, and an additional length of 0x1F: 31 bytes after
            // byte 4 make 36. Vendor, product and revision follow, padded with spaces to 8, 16 and
            // 4 characters. The array is one byte longer because of its terminator, hence the
            // explicit 36 in the copy.
            const char identity[] = "\x05\x80\x00\x00\x1f\x00\x00\x00TGTD    DVD RECORDER    0001";
            std::memcpy(command.data.data(), identity, 36);
            IscsiReply reply;
            reply.bytesMoved = 36;
            return reply;
        }
        // A test must queue one reply for each command that reaches the session; front() on an
        // empty deque is undefined.
        IscsiReply reply = counts_.replies.front();
        counts_.replies.pop_front();
        return reply;
    }

private:
    Counts& counts_;
};

// The defaults describe a reply that moved nothing and has no sense, so a trouble needs only its
// kind.
IscsiReply Reply(IscsiReply::Kind kind, uint8_t status = 0, uint32_t moved = 0,
                 std::vector<uint8_t> sense = {}) {
    IscsiReply reply;
    reply.kind = kind;
    reply.status = status;
    reply.bytesMoved = moved;
    reply.sense = std::move(sense);
    return reply;
}

// SetUp logs in once through a fake session, and tests then queue replies and watch what execute()
// makes of them. Because counts_ is declared before target_, it is destroyed after it and the
// session's reference stays valid.
class IscsiTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The 30 is the time-out in seconds for commands that bring none of their own.
        target_ = IscsiTarget::create(std::make_unique<FakeSession>(counts_), 30, error);
        ASSERT_NE(target_, nullptr) << error;
    }
    // A time-out of zero leaves the choice to the target.
    ScsiOutcome write(uint32_t timeoutSeconds = 0) {
        ScsiCommand command;
        command.cdb = write10_;
        command.direction = DataDirection::Out;
        command.data = block_;
        command.timeoutSeconds = timeoutSeconds;
        return target_->execute(command);
    }

    FakeSession::Counts counts_;
    std::unique_ptr<IscsiTarget> target_;
    // Bytes 7 and 8 ask for one block, which matches the 2048 bytes of block_.
    const uint8_t write10_[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    std::vector<uint8_t> block_ = std::vector<uint8_t>(2048, 0x33);
};

TEST_F(IscsiTargetTest, TheIdentityComesFromTheUnit) {
    const scsiport::InquiryIdentity identity = target_->identity();
    EXPECT_EQ(identity.peripheralType, 5);
    EXPECT_TRUE(identity.removable);
    // The padding spaces of the INQUIRY fields are gone from the identity.
    EXPECT_EQ(identity.vendor, "TGTD");
    EXPECT_EQ(identity.product, "DVD RECORDER");
    EXPECT_EQ(identity.revision, "0001");
    EXPECT_EQ(counts_.logins, 1);
}

struct TroubleCase {
    const char* name;
    IscsiReply::Kind kind;
    TransportFailure failure;
    // A cancelled task leaves the session usable; after the other two troubles it has to be
    // replaced.
    bool logsInAgain;
};

const TroubleCase kTroubles[] = {
    {"ADroppedSessionIsABusReset", IscsiReply::Kind::ConnectionLost, TransportFailure::BusReset,
     true},
    {"ATimeOutIsACommandTimeout", IscsiReply::Kind::TimedOut, TransportFailure::CommandTimeout,
     true},
    {"ACancelledTaskIsAborted", IscsiReply::Kind::Cancelled, TransportFailure::Aborted, false},
};

class IscsiTroubleTest : public IscsiTargetTest,
                         public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(IscsiTroubleTest, TheNextCommandFindsASession) {
    const TroubleCase& c = GetParam();
    // The second reply is there for the next command. The failed one is not repeated by the
    // target, otherwise it would take that reply itself.
    counts_.replies = {Reply(c.kind), Reply(IscsiReply::Kind::Done, 0, 2048)};
    EXPECT_EQ(write().failure, c.failure);
    const ScsiOutcome next = write();
    EXPECT_EQ(next.failure, TransportFailure::None);
    EXPECT_EQ(next.bytesMoved, 2048u);
    // SetUp accounts for the first log-in, so 2 means exactly one renewal.
    EXPECT_EQ(counts_.logins, c.logsInAgain ? 2 : 1);
    EXPECT_EQ(counts_.logouts, c.logsInAgain ? 1 : 0);
}

// GoogleTest builds the test names from these strings, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Troubles, IscsiTroubleTest, ::testing::ValuesIn(kTroubles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IscsiTargetTest, AUnitThatCannotBeReachedAgainIsASelectionTimeoutUntilItCanBe) {
    counts_.replies = {Reply(IscsiReply::Kind::ConnectionLost),
                       Reply(IscsiReply::Kind::Done, 0, 2048)};
    // Queued after SetUp's log-in, so these are for the renewals. The write that loses the
    // connection does not log in again itself; each later write tries once: refused, refused,
    // accepted. That makes 1 + 3 = 4 log-ins. The refused writes never reach command(), so the
    // good reply is still queued for the last one.
    counts_.loginResults = {false, false, true};
    EXPECT_EQ(write().failure, TransportFailure::BusReset);
    EXPECT_EQ(write().failure, TransportFailure::SelectionTimeout);
    EXPECT_EQ(write().failure, TransportFailure::SelectionTimeout);
    EXPECT_EQ(write().failure, TransportFailure::None);
    EXPECT_EQ(counts_.logins, 4);
}

TEST_F(IscsiTargetTest, StatusSenseAndTimeOutPassThrough) {
    std::vector<uint8_t> sense(32, 0);
    sense[0] = 0x70;
    sense[2] = 0x03;
    sense[12] = 0x0C;
    counts_.replies = {Reply(IscsiReply::Kind::Done, 0x02, 0, sense),
                       Reply(IscsiReply::Kind::Done, 0x00, 999999)};
    ScsiOutcome failed = write(7);
    // A CHECK CONDITION is an answer from the unit, not a transport failure, so failure stays None
    // and the status and sense tell the story.
    EXPECT_EQ(failed.failure, TransportFailure::None);
    EXPECT_EQ(failed.status, 0x02);
    ASSERT_TRUE(failed.senseValid);
    EXPECT_EQ(failed.sense[2], 0x03);
    EXPECT_EQ(failed.sense[12], 0x0C);
    EXPECT_EQ(counts_.lastTimeout, 7u);
    // A reply never claims more than the command's buffer.
    EXPECT_EQ(write().bytesMoved, 2048u);
    // The write just above passed no time-out, so the target's 30 seconds replaced the earlier 7.
    EXPECT_EQ(counts_.lastTimeout, 30u);
}

TEST(IscsiCreateTest, ATargetThatCannotLogInSaysWhy) {
    // The fixture cannot serve here, since its SetUp requires the log-in to succeed.
    FakeSession::Counts counts;
    counts.loginResults = {false};
    std::string error;
    EXPECT_EQ(IscsiTarget::create(std::make_unique<FakeSession>(counts), 30, error), nullptr);
    EXPECT_EQ(error, "login refused");
}

TEST(IscsiUrlTest, UrlsWithCredentialsOrWithoutATargetAreRefused) {
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"iscsi://alice%secret@127.0.0.1/iqn.2026-12.org.example:disc/1",
         "the iSCSI URL carries credentials: give them in a CHAP file instead"},
        {"http://127.0.0.1/iqn.x/1", "not an iSCSI URL (iscsi://HOST[:PORT]/IQN/LUN): "
                                     "http://127.0.0.1/iqn.x/1"},
    };
    for (const Case& c : cases) {
        IscsiConfig config;
        config.url = c.url;
        std::string error;
        EXPECT_EQ(MakeLibiscsiSession(config, error), nullptr) << c.url;
        EXPECT_EQ(error, c.error);
        // The second case repeats the whole URL in its message; a URL with credentials must not be
        // repeated.
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
    IscsiConfig good;
    good.url = "iscsi://127.0.0.1:3261/iqn.2026-12.org.example:disc/1";
    std::string error;
    // Making a session only has to accept the URL, here with a port; logging in is the separate
    // connect() step.
    EXPECT_NE(MakeLibiscsiSession(good, error), nullptr) << error;
}

class ChapFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs at the same time out of each other's directory.
        dir_ =
            std::filesystem::temp_directory_path() / ("kilnar-chap-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& text, mode_t mode) {
        const auto path = (dir_ / "chap").string();
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the mode changes. Each case overwrites the same file, which works because both modes
        // used leave the owner write permission. The chmod sets the exact mode regardless of the
        // umask.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ChapFileTest, OnlyAPrivateFileWithBothLinesIsRead) {
    struct Case {
        const char* text;
        mode_t mode;
        bool ok;
        const char* errorPart;
    } cases[] = {
        {"# for the lab\nuser = kilnar\nsecret = s3cr3t-passw0rd\n", 0600, true, ""},
        {"user = kilnar\nsecret = s3cr3t-passw0rd\n", 0644, false, "may be read by others"},
        {"user = kilnar\n", 0600, false, "needs both"},
        {"user = kilnar\ns3cr3t-passw0rd\n", 0600, false, "unknown line 2"},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.text, c.mode);
        std::string user, secret, error;
        EXPECT_EQ(ReadChapFile(path, user, secret, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(user, "kilnar");
            EXPECT_EQ(secret, "s3cr3t-passw0rd");
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            // A line that is not understood may be the secret itself, so the message gives its
            // number, counted from 1, and not its text.
            EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << "the secret leaked: " << error;
        }
    }
}

} // namespace
} // namespace targets
