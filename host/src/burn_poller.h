// Follows the running jobs for the burn book: on its own thread, every round, it reads each
// running job's status record and its drive buffer's fill through the job's device and tells
// the book, until the job ends or its device goes. So a job whose client died is still followed
// to its end. The poller knows which jobs run, each by its own id; the book keeps what they did.
//
// A device's status record holds its last job's end only until the next job request: before
// one goes to the driver, the book has the poller settle the device (read its status now and
// end the job it shows ended), so a job that ended between two rounds still gets its own end.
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

    // How a job ended, as far as the poller could see.
    enum class End {
        Status,    // the status record says so
        Gone,      // the status could not be read any more: the device went away
        Replaced,  // the next job started before the poller read this one's end
        HostStops, // kilnard stops while the job runs
    };
    // How the poller last saw a job.
    struct Sight {
        const RECORDING_STATUS* status = nullptr; // null: the status could not be read
        nlohmann::json driveBuffer;               // while the job runs; null when not read
        Recoveries recoveries;                    // the job's own, so far
        End end = End::Status;                    // for an ended job
    };
    class Listener {
    public:
        virtual ~Listener() = default;
        // A round begins, on the poll thread.
        virtual void roundBegins() = 0;
        // The job runs; called from the poll thread.
        virtual void progressed(const Job& job, const Sight& sight) = 0;
        // The job has ended: called once per job, from the poll thread or a settling one.
        virtual void ended(const Job& job, const Sight& sight) = 0;
    };

    // `listener` and `facts` outlive the poller.
    BurnPoller(Listener& listener, const UnitFacts& facts);
    // Stops the thread (see stop()).
    ~BurnPoller();
    BurnPoller(const BurnPoller&) = delete;
    BurnPoller& operator=(const BurnPoller&) = delete;

    // Starts the poll thread, once the listener is ready for its calls.
    void start();
    // A job that started on its device. A job of the device still followed then ended
    // unseen: the start of this one replaced its status.
    void follow(Job job);
    // Reads `device`'s status now and ends the job it shows ended; before a job request goes
    // to the device (the caller keeps other starts on it waiting).
    void settle(const std::string& device);
    // A round at once rather than at the next tick.
    void wake();
    // Stops the thread after a last round; the jobs still running then end as the host's
    // stop ends them. Nothing is ended or progressed after.
    void stop();

private:
    void loop(std::stop_token stop);
    void round(bool last);
    // Ends `job` as `sight` says, when nobody has ended it yet.
    void end(const Job& job, const Sight& sight);

    Listener& listener_;
    const UnitFacts& facts_;
    std::mutex mutex_; // guards jobs_ and starts_
    std::map<uint64_t, Job> jobs_;
    // Settles per device: a status read before one may be the next job's, and is not used.
    std::map<std::string, uint64_t> starts_;
    bool stopped_ = false; // set by stop(); only the stopping thread and the loop use it
    // Status reads that failed one after another, per job; only the poll thread uses it.
    std::map<uint64_t, uint32_t> failedReads_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

} // namespace kilnar_host::detail
