// What every connection of a server shares: the host it serves, the threads that run requests,
// what the host keeps of its clients' jobs and locks, and the server's counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "burn_book.h"
#include "cache_drive_locks.h"
#include "job_starters.h"
#include "kilnar_host/host.h"
#include "shared_drive.h"
#include "slow_request_watch.h"
#include "worker_pool.h"

namespace kilnar_host::detail {

// The request threads all connections share, beyond each connection's own, and each user's
// share of them: one user's many connections cannot take them all. Administrators are not
// held to a share, as they are not counted against the connection limits.
class SharedThreads {
public:
    SharedThreads(size_t limit, size_t perUser) : limit_(limit), perUser_(perUser) {}
    enum class Taken { Yes, AllTaken, UsersShareTaken };
    // One thread of the shared ones for a request of `user`, counted against the user's share
    // when `counted`.
    [[nodiscard]] Taken take(uid_t user, bool counted);
    // Gives back what take(user, counted) took.
    void give(uid_t user, bool counted);
    [[nodiscard]] size_t limit() const { return limit_; }
    [[nodiscard]] size_t perUser() const { return perUser_; }

private:
    const size_t limit_;
    const size_t perUser_;
    std::mutex mutex_; // guards taken_ and byUser_
    size_t taken_ = 0;
    std::map<uid_t, size_t> byUser_; // users with shared threads taken, and how many
};

struct ServerContext {
    explicit ServerContext(Host& host)
        : host(host), sharedThreads(host.config().limits.sharedRequestThreads,
                                    host.config().limits.sharedRequestThreadsPerUser) {}

    // Requests a connection may always run at once, whatever the others do: one may block (a
    // cache-drive lock, a followed log) while the other polls. Beyond these, a request takes
    // one of the shared threads.
    static constexpr size_t kOwnThreads = 2;

    // Idle request threads kept for the next requests: enough for every client of a busy
    // moment, few enough to cost nothing much when all is quiet.
    static constexpr size_t kIdleWorkers = 16;

    Host& host;
    // The records of the jobs clients start; follows each job to its end on its own thread.
    BurnBook burns{host};
    // Who started each device's job, and who may abort it.
    JobStarters starters{host};
    // The cache-drive locks each connection holds, given back when it ends.
    CacheDriveLocks cacheLocks{host};
    // Who has each device open: settings a drive keeps for everyone are its users' together.
    DeviceOpeners openers;
    // Ends after every connection (the server destroys those first), so no request is running.
    WorkerPool workers{kIdleWorkers};
    // How long a request runs on the thread that read it before another thread reads on.
    static constexpr auto kReaderPatience = std::chrono::milliseconds(2);
    // Ends after the connections and before the pool.
    SlowRequestWatch slowRequests{workers, kReaderPatience};
    SharedThreads sharedThreads;
    std::atomic<uint64_t> connections{0}; // served so far; also numbers them from 1
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> refused{0}; // connections refused for being too many

    // Counts a connection closed for a malformed message and says why in the trace.
    void closedForMalformed(uint64_t connection, const std::string& why);
};

} // namespace kilnar_host::detail
