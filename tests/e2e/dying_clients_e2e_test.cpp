// Client processes killed (SIGKILL) at random moments of each kind of request through kilnard.
// The host closes a dead client's handles and cancels its requests that wait in the driver; a
// job the client had started goes on to its end, as for a client that closes its handle
// (the driver ties a job to its device, not to a handle); and the next client is served: its
// recording is exact.
//
// A run is seeded. KILNAR_DYING_CLIENT_SEED and KILNAR_DYING_CLIENT_KILLS choose one (the
// long mode); by default the suite kills two clients of each kind.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stop_token>
#include <thread>

#include "recording_e2e_fixture.h"

namespace kilnar_test {
namespace {

using namespace e2e;

constexpr double kTimeScale = 0.01;
constexpr uint32_t kStatusDeviceBusy = 0x80000011;
constexpr char kCacheLetter = 'q';

// What the client is doing when it dies.
enum class Request { Recording, Pool, JobStart, Status, Abort, PassThrough, CacheDriveLock };
constexpr const char* kRequestNames[] = {"recording", "pool",         "job start",       "status",
                                         "abort",     "pass-through", "cache-drive lock"};
constexpr int kRequestKinds = std::size(kRequestNames);

constexpr uint32_t kJobBlocks = 512;
constexpr uint32_t kExactBlocks = 13 * 16;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 0) : fallback;
}

Job OneTrack(const std::string& objectName, uint32_t blocks) {
    Job job;
    job.objectName = objectName;
    job.tracks = {TrackRecord{1, 2048, 0, 0, blocks}};
    return job;
}

class DyingClientsE2eTest : public RecordingE2eTest {
protected:
    void SetUp() override {
        RecordingE2eTest::SetUp();
        // rec0 records at 20 MB/s of wall-clock time through a small buffer, so that its jobs
        // last long enough to be caught; rec1's device holds the cache drive's lock.
        startHost(Recorder("rec0", "dvd+r",
                           "speed = " + std::to_string(uint64_t(20'000'000 * kTimeScale)) +
                               "\nbuffer = 131072\nunderrun_protection = true\n") +
                      Recorder("rec1", "cd-r"),
                  kTimeScale);
        // Both devices are bound to the cache drive once: a binding made again would release
        // the drive's lock, whoever held it.
        kilnar::Device holder = client_->open("rec1");
        ASSERT_EQ(holder.createCacheDrive(kCacheLetter, 0x0001), 0u);
        ASSERT_EQ(holder.initCacheLock(kCacheLetter), 0u);
        kilnar::Device recorder = client_->open("rec0");
        ASSERT_EQ(recorder.initCacheLock(kCacheLetter), 0u);
        (void)holder.close();
        (void)recorder.close();
        (void)traceFrom(0, traceNext_);
    }

    // The client's body: opens rec0, makes what its requests need, says it is ready on
    // `ready`, then sends requests of `kind` until it is killed.
    int clientBody(Request kind, int ready, uint32_t seed) const {
        auto client = kilnar::Client::connect(socket_);
        kilnar::Device recorder = client->open("rec0");
        uint32_t held = 0;
        std::mt19937 random(seed);
        const auto say = [&] { return ::write(ready, "r", 1) == 1; };
        switch (kind) {
        case Request::Recording:
            if (recorder.allocateCache(16, held) != 0 ||
                recorder.recordDiscEx2(Ex2Record(OneTrack("\\??\\S:\\job.iso", kJobBlocks))) != 0)
                return 1;
            if (!say())
                return 1;
            for (RECORDING_STATUS status{};;)
                (void)recorder.recordingStatus(status);
        case Request::Pool:
            if (!say())
                return 1;
            for (;;) {
                (void)recorder.allocateCache(1 + random() % 24, held);
                (void)recorder.deallocateCache();
            }
        case Request::JobStart:
            if (recorder.allocateCache(8, held) != 0 || !say())
                return 1;
            for (;;)
                (void)recorder.recordDiscEx2(Ex2Record(OneTrack("\\??\\S:\\short.iso", 32)));
        case Request::Status:
            if (!say())
                return 1;
            for (RECORDING_STATUS status{};;)
                (void)recorder.recordingStatus(status);
        case Request::Abort:
            if (recorder.allocateCache(16, held) != 0 || !say())
                return 1;
            for (RECORDING_STATUS status{};;) {
                (void)recorder.recordDiscEx2(Ex2Record(OneTrack("\\??\\S:\\job.iso", kJobBlocks)));
                (void)recorder.recordingStatus(status, /*abort=*/true);
            }
        case Request::PassThrough:
            if (!say())
                return 1;
            for (;;) {
                const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
                std::vector<uint8_t> data(36);
                (void)recorder.scsi(inquiry, data, false);
            }
        case Request::CacheDriveLock:
            if (!say())
                return 1;
            for (;;) {
                if (recorder.lockCacheDrive() == 0)
                    (void)recorder.unlockCacheDrive();
            }
        }
        return 2;
    }

    // Polls until `done` holds; false (naming `step`) when it never does.
    template <typename Predicate>
    bool await(const std::string& step, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "hung: " << step;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Trace lines of the host from sequence `from` on.
    std::string traceFrom(uint64_t from, uint64_t& next) {
        std::string text;
        for (const std::string& line : client_->trace(from, next))
            text += line + (line.ends_with('\n') ? "" : "\n");
        return text;
    }
    static size_t Count(const std::string& text, const std::string& needle) {
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            count++;
        return count;
    }

    // Locks the cache drive through rec1, giving up after 20 s: STATUS_CANCELLED then means
    // someone else (a dead client's request) has it.
    uint32_t lockWithin(kilnar::Device& device) {
        std::stop_source giveUp;
        std::thread timer([&, stop = giveUp.get_token()] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            giveUp.request_stop();
        });
        const uint32_t status = device.lockCacheDrive(giveUp.get_token());
        giveUp.request_stop();
        timer.join();
        return status;
    }

    uint64_t traceNext_ = 0; // where the trace of the next kill starts

    struct Counts {
        int kills = 0;
        int jobsWentOn = 0;
        int lockWaitsCancelled = 0;
        int exactAfter = 0;
    };

    void killOne(int index, uint64_t seed, Counts& counts) {
        std::mt19937_64 random(seed);
        const auto kind = Request(index % kRequestKinds);
        // Every other lock client finds the drive held and dies waiting in the driver.
        const bool lockHeld = kind == Request::CacheDriveLock && (index / kRequestKinds) % 2 == 0;
        const auto delay = std::chrono::microseconds(random() % 60'000);
        SCOPED_TRACE("kill " + std::to_string(index) + " (seed " + std::to_string(seed) +
                     "): during " + kRequestNames[int(kind)] + (lockHeld ? " (held)" : "") + ", " +
                     std::to_string(delay.count()) + " us after it began");
        const std::vector<uint8_t> job = Pattern(size_t(kJobBlocks) * kUserBlock, uint32_t(seed));
        (void)source("job.iso", job);
        (void)source("short.iso", Pattern(32 * kUserBlock, 3));
        (void)traceFrom(traceNext_, traceNext_); // the kill's trace starts here

        // The lock outlives its holder, whose connection ends before the fork.
        if (lockHeld) {
            kilnar::Device holder = client_->open("rec1");
            (void)holder.unlockCacheDrive(); // a client killed earlier may have died holding it
            ASSERT_EQ(lockWithin(holder), 0u);
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const uint32_t clientSeed = uint32_t(random());
        const pid_t dying = forkClient([&] {
            ::close(ready[0]);
            return clientBody(kind, ready[1], clientSeed);
        });
        ::close(ready[1]);
        char byte = 0;
        const bool began = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (began)
            std::this_thread::sleep_for(delay);
        ::kill(dying, SIGKILL);
        EXPECT_TRUE(began) << "the client failed before its requests began: exit "
                           << ExitCode(dying);
        if (began) {
            EXPECT_EQ(ExitCode(dying), 128 + SIGKILL);
        }
        counts.kills++;

        // A job the dead client started goes on to its end, and its disc is the source.
        kilnar::Device recorder = client_->open("rec0");
        RECORDING_STATUS end{};
        (void)await("the dead client's job ending", [&] {
            return recorder.recordingStatus(end) == 0 && end.recordingStatus != RECSTAT_IN_PROCESS;
        });
        if (kind == Request::Recording && began) {
            EXPECT_EQ(end.recordingStatus, uint32_t(RECSTAT_COMPLETE));
            EXPECT_TRUE(exportIso("rec0") == job) << "the dead client's job did not go on";
            counts.jobsWentOn++;
        }

        // The host has ended the dead client's connection: every handle opened on rec0 since
        // the kill's start is closed, the dead client's too, which happens only once its
        // requests are done. (Until the host sees the death, a waiting request is a live one.)
        // Only the test's own handle, `recorder`, is still open (a cleanup and a close each
        // say "Close").
        const std::string prefix = tracePrefix("rec0");
        std::string text;
        const auto closed = [&] {
            return 2 * Count(text, prefix + "Create\n") == Count(text, prefix + "Close\n") + 2;
        };
        (void)await("the dead client's handles closing", [&] {
            text += traceFrom(traceNext_, traceNext_);
            return closed();
        });
        EXPECT_TRUE(closed()) << text;
        if (lockHeld && Count(text, "LockCacheDrive - cancelled while waiting") != 0)
            counts.lockWaitsCancelled++;

        // Once its requests are done (a pool request of the dead client may still have run),
        // the pool is the next client's.
        uint32_t held = 0;
        (void)await("the pool coming free after the dead client's job",
                    [&] { return recorder.allocateCache(16, held) != kStatusDeviceBusy; });
        EXPECT_EQ(held, 16u);

        // The dead client's lock requests took nothing: once the holder lets go, the drive is
        // free for the next one at once.
        if (kind == Request::CacheDriveLock) {
            kilnar::Device next = client_->open("rec1");
            // Anyone may let go of the lock: of the holder, or of the client that died with it.
            const uint32_t unlocked = next.unlockCacheDrive();
            if (lockHeld) {
                EXPECT_EQ(unlocked, 0u);
            }
            EXPECT_EQ(lockWithin(next), 0u) << "the dead client's request took the drive";
            EXPECT_EQ(next.unlockCacheDrive(), 0u);
        }

        // The next client is served: a recording on a blank disc is exact.
        std::string message;
        EXPECT_EQ(client_->disc("rec0", "blank", message), 0u) << message;
        const std::vector<uint8_t> exact =
            Pattern(size_t(kExactBlocks) * kUserBlock, uint32_t(seed) + 1);
        const Source second = source("exact.iso", exact);
        EXPECT_EQ(recorder.recordDiscEx2(Ex2Record(OneTrack(second.objectName, kExactBlocks))), 0u);
        EXPECT_EQ(AwaitEnd(recorder).recordingStatus, uint32_t(RECSTAT_COMPLETE));
        const bool same = exportIso("rec0") == exact;
        EXPECT_TRUE(same) << "the recording after the kill differs from its source";
        counts.exactAfter += same ? 1 : 0;
        EXPECT_EQ(client_->disc("rec0", "blank", message), 0u) << message; // for the next client
        EXPECT_EQ(recorder.deallocateCache(), 0u);
        (void)recorder.close();
    }
};

TEST_F(DyingClientsE2eTest, AKilledClientLeavesNothingBehindAndTheNextIsServed) {
    const uint64_t seed = EnvNumber("KILNAR_DYING_CLIENT_SEED", 20261216);
    const int kills = int(EnvNumber("KILNAR_DYING_CLIENT_KILLS", 2 * kRequestKinds));
    std::printf("dying clients: seed %llu, %d kills\n", static_cast<unsigned long long>(seed),
                kills);
    std::mt19937_64 seeds(seed);
    Counts counts;
    for (int i = 0; i < kills && !HasFailure(); i++)
        killOne(i, seeds(), counts);
    std::printf("dying clients: seed %llu: %d kills, %d jobs went on to an exact disc, %d lock "
                "waits cancelled in the driver, %d exact recordings after a kill\n",
                static_cast<unsigned long long>(seed), counts.kills, counts.jobsWentOn,
                counts.lockWaitsCancelled, counts.exactAfter);
    EXPECT_EQ(counts.kills, kills);
    EXPECT_EQ(counts.exactAfter, kills);
}

} // namespace
} // namespace kilnar_test
