// Follows the running jobs for the burn book: on its own thread, every round, it reads each
// running job's status record and its drive buffer's fill through the job's device and tells
// the book, until the job ends or its device goes. So a job whose client died is still followed
// to its end. The poller knows which jobs run; the book keeps what they did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "burn_facts.h"
#include "kilnar/KilnarIoctl.h"

namespace kilnar_host::detail {

class BurnPoller {
public:
    // A running job as the poller follows it.
    struct Job {
        uint64_t id = 0;
        std::string device;             // \Device\VeVaveruN
        PDEVICE_OBJECT unit = nullptr;  // the PDO under it, whose commands the port counts
        Recoveries recoveriesAtStart{}; // the unit's counts when the job was asked for
    };

    // How the poller last saw a job.
    struct Sight {
        const RECORDING_STATUS* status = nullptr; // null: the status could not be read
        nlohmann::json driveBuffer;               // while the job runs; null when not read
        Recoveries recoveries;                    // the job's own, so far
    };
    class Listener {
    public:
        virtual ~Listener() = default;
        // A round begins, on the poll thread.
        virtual void roundBegins() = 0;
        // The job runs; called from the poll thread.
        virtual void progressed(const Job& job, const Sight& sight) = 0;
        // The job has ended (or its device is gone: no status): called once per job.
        virtual void ended(const Job& job, const Sight& sight) = 0;
    };

    // Starts the poll thread. `listener` and `facts` outlive the poller.
    BurnPoller(Listener& listener, const UnitFacts& facts);
    // Stops the thread; jobs still followed are neither ended nor progressed after.
    ~BurnPoller();
    BurnPoller(const BurnPoller&) = delete;
    BurnPoller& operator=(const BurnPoller&) = delete;

    void follow(Job job);
    // A round at once rather than at the next tick.
    void wake();

private:
    void loop(std::stop_token stop);
    void round();

    Listener& listener_;
    const UnitFacts& facts_;
    std::mutex mutex_; // guards jobs_
    std::map<uint64_t, Job> jobs_;
    // Status reads that failed one after another, per job; only the poll thread uses it.
    std::map<uint64_t, uint32_t> failedReads_;
    std::condition_variable_any wake_;
    std::jthread thread_; // last: starts once everything above exists
};

} // namespace kilnar_host::detail
