// What the host keeps of its clients' jobs and locks for the checks the driver does not make:
// who may abort a device's job, how long a cache-drive lock lasts, and who may register a
// cache drive's letter.
#include <poll.h>

#include "job_starters.h"
#include "server_fixture.h"

namespace kilnar_test {
namespace {

std::shared_ptr<const nt::AccessToken> User(uid_t uid) {
    auto token = std::make_shared<nt::AccessToken>();
    token->uid = uid;
    token->gid = uid;
    token->groups = {uint32_t(getegid())}; // in the socket's group: it may open the devices
    return token;
}

wire::ControlRequest CacheControl(uint32_t handle, uint32_t code, char letter = 0,
                                  uint16_t address = 0) {
    wire::ControlRequest request;
    request.handle = handle;
    request.code = code;
    if (letter != 0) {
        const CACHE_DRIVE_REQUEST record{0, letter, 0, address};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        request.input.assign(bytes, bytes + sizeof(record));
    }
    return request;
}

bool ReplyArrives(WireClient& client, int milliseconds) {
    pollfd ready{client.fd(), POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1;
}

class FairSharesTest : public ServerFixture {
protected:
    // The cache drive's own address, as its parameters give it.
    uint16_t cacheAddress() {
        auto client = connect();
        wire::ControlRequest query;
        query.handle = open(*client, "cache");
        query.code = IOCTL_CDRECORDER_QUERY_PARAMETERS;
        query.outputLength = sizeof(RECORDER_PARAMETERS);
        const auto outcome = control(*client, query);
        RECORDER_PARAMETERS parameters{};
        EXPECT_EQ(outcome.reply.output.size(), sizeof(parameters));
        std::memcpy(&parameters, outcome.reply.output.data(),
                    std::min(sizeof(parameters), outcome.reply.output.size()));
        return uint16_t(parameters.PathId << 8 | parameters.TargetId);
    }
};

TEST_F(FairSharesTest, ALockGoesWithItsConnectionUnlessAnAdministratorKeepsIt) {
    auto root = connect();
    const uint32_t rootCache = open(*root, "cache");
    for (const auto& [code, letter] : {std::pair{IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'q'},
                                       std::pair{IOCTL_CDRECORDER_INIT_CACHE_LOCK, 'q'}}) {
        ASSERT_EQ(control(*root, CacheControl(rootCache, code, letter, cacheAddress())).status,
                  uint32_t(STATUS_SUCCESS));
    }
    struct Case {
        const char* name;
        std::shared_ptr<const nt::AccessToken> holder; // null: an administrator
        bool asksToKeep;
        uint32_t keepStatus;
        bool outlives;
    };
    const Case cases[] = {
        {"a user's", User(geteuid() + 8101), false, 0, false},
        {"a user's that asked to keep it", User(geteuid() + 8102), true,
         uint32_t(STATUS_ACCESS_DENIED), false},
        {"an administrator's", nullptr, false, 0, false},
        {"an administrator's kept", nullptr, true, uint32_t(STATUS_SUCCESS), true},
    };
    for (const Case& c : cases) {
        const nt::TraceCapture trace;
        {
            auto holder = connect(c.holder);
            if (c.asksToKeep) {
                const auto kept = holder->call(wire::Op::KeepCacheLocks);
                ASSERT_TRUE(kept);
                EXPECT_EQ(kept->prefix.status, c.keepStatus) << c.name;
            }
            const uint32_t cache = open(*holder, "cache");
            ASSERT_EQ(
                control(*holder, CacheControl(cache, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE)).status,
                uint32_t(STATUS_SUCCESS))
                << c.name;
        } // the holder goes, without an unlock
        const uint32_t id = root->nextId();
        wire::Writer lock;
        wire::WriteControlRequest(lock, CacheControl(rootCache, IOCTL_CDRECORDER_LOCK_CACHE_DRIVE));
        ASSERT_TRUE(root->send(wire::Op::Control, id, lock.data()));
        EXPECT_EQ(ReplyArrives(*root, c.outlives ? 300 : 60'000), !c.outlives) << c.name;
        if (c.outlives) { // until some unlock: another client's, as the driver's own lock
            auto other = connect();
            ASSERT_EQ(control(*other, CacheControl(open(*other, "cache"),
                                                   IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE))
                          .status,
                      uint32_t(STATUS_SUCCESS));
        }
        const auto locked = root->receive();
        ASSERT_TRUE(locked && locked->header.id == id) << c.name;
        EXPECT_EQ(locked->prefix.status, uint32_t(STATUS_SUCCESS)) << c.name;
        // The host says so once it has given the lock back (just after the lock above returned).
        constexpr std::string_view kGivenBack =
            "ended holding the cache-drive lock it took through";
        EXPECT_EQ(c.outlives ? trace.contains(kGivenBack) : awaitTrace(trace, kGivenBack),
                  !c.outlives)
            << c.name;
        ASSERT_EQ(
            control(*root, CacheControl(rootCache, IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE)).status,
            uint32_t(STATUS_SUCCESS));
    }
}

// A user who may not open the cache drive cannot put another volume behind its lock: a letter
// is registered on the cache drive itself at its own address, or by an administrator.
TEST_F(FairSharesTest, ALetterIsRegisteredOnTheCacheDriveItselfOrByAnAdministrator) {
    const uint16_t own = cacheAddress();
    auto user = connect(User(geteuid() + 8201));
    auto root = connect();
    struct Case {
        const char* name;
        WireClient* client;
        const char* device;
        uint16_t address;
        NTSTATUS status;
        const char* why;
    };
    const Case cases[] = {
        {"a user, on the cache drive at its address", user.get(), "cache", own, STATUS_SUCCESS, ""},
        {"a user, at another address", user.get(), "cache", uint16_t(own + 1), STATUS_ACCESS_DENIED,
         "at its own address"},
        {"a user, on a recorder", user.get(), "rec0", own, STATUS_ACCESS_DENIED,
         "on the cache drive itself"},
        {"an administrator, on a recorder", root.get(), "rec0", 0x0707, STATUS_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        const auto outcome =
            control(*c.client, CacheControl(open(*c.client, c.device),
                                            IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'r', c.address));
        EXPECT_EQ(outcome.status, uint32_t(c.status)) << c.name;
        EXPECT_EQ(outcome.driverSaw, c.status == STATUS_SUCCESS) << c.name;
        EXPECT_NE(outcome.error.find(c.why), std::string::npos) << c.name << ": " << outcome.error;
    }
    // A record too short to be one is the driver's to refuse.
    auto shortRequest = CacheControl(open(*user, "rec0"), IOCTL_CDRECORDER_CACHE_DRIVE_CREATE, 'r');
    shortRequest.input.resize(7);
    EXPECT_EQ(control(*user, shortRequest).status, uint32_t(STATUS_INVALID_PARAMETER));
}

// Who may ask for the abort of a device's job, as its starts come and go.
TEST_F(FairSharesTest, AnAbortIsTheStartersOrAnAdministrators) {
    kilnar_host::detail::JobStarters starters(*host_);
    const auto first = User(geteuid() + 8301);
    const auto second = User(geteuid() + 8302);
    const auto root = kilnar_host::Server::SelfToken();
    const std::string device = "\\Device\\VeVaveru0";
    enum class Step { None, Starting, Took, Refused };
    struct Case {
        const char* name;
        Step step;
        std::shared_ptr<const nt::AccessToken> by; // the step's user
        bool firstMay, secondMay;
    };
    const Case cases[] = {
        {"no job was ever started", Step::None, nullptr, true, true},
        {"the first user's start in the driver", Step::Starting, first, true, false},
        {"its job runs", Step::Took, first, true, false},
        {"the second user's start while it runs", Step::Starting, second, true, true},
        {"refused: the first user's job runs on", Step::Refused, second, true, false},
        {"the second user's start again", Step::Starting, second, true, true},
        {"the second user's job runs", Step::Took, second, false, true},
    };
    for (const Case& c : cases) {
        if (c.step == Step::Starting)
            starters.starting(device, c.by->uid);
        else if (c.step != Step::None)
            starters.ended(device, c.by->uid, c.step == Step::Took);
        uid_t starter = 0;
        EXPECT_EQ(starters.mayAbort(device, *first, starter), c.firstMay) << c.name;
        EXPECT_EQ(starters.mayAbort(device, *second, starter), c.secondMay) << c.name;
        EXPECT_TRUE(starters.mayAbort(device, *root, starter)) << c.name;
    }
}

} // namespace
} // namespace kilnar_test
