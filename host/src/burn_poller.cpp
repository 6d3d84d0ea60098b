#include "burn_poller.h"

#include <algorithm>
#include <chrono>

#include "nt/system.h"
#include "unit_queries.h"

namespace kilnar_host::detail {
namespace {

using nlohmann::json;

// Often enough to see a job end within a blink, seldom enough to cost the unit nothing much.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Status reads that fail one after another before the job counts as gone with its device.
constexpr uint32_t kReadsBeforeGone = 50;

json DriveBufferNow(const std::string& device) {
    const auto capacity = QueryBufferCapacity(device);
    if (!capacity || capacity->first == 0)
        return json();
    const uint32_t used = capacity->first - std::min(capacity->first, capacity->second);
    return {
        {"bytes", capacity->first}, {"filled", used}, {"percent", used * 100 / capacity->first}};
}

} // namespace

BurnPoller::BurnPoller(Listener& listener, const UnitFacts& facts)
    : listener_(listener), facts_(facts) {}

void BurnPoller::start() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

BurnPoller::~BurnPoller() {
    stop();
}

void BurnPoller::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    thread_.request_stop();
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    round(true);
}

void BurnPoller::follow(Job job) {
    std::vector<Job> replaced;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, other] : jobs_)
            if (other.device == job.device)
                replaced.push_back(other);
        jobs_[job.id] = job;
    }
    for (const Job& other : replaced) {
        Sight sight;
        sight.recoveries = facts_.of(other.unit).since(other.recoveriesAtStart);
        sight.end = End::Replaced;
        end(other, sight);
    }
    wake();
}

void BurnPoller::settle(const std::string& device) {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        ++starts_[device];
        for (const auto& [id, job] : jobs_)
            if (job.device == device)
                jobs.push_back(job);
    }
    if (jobs.empty())
        return;
    const std::optional<RECORDING_STATUS> status = QueryRecordingStatus(device);
    if (!status || status->recordingStatus == RECSTAT_IN_PROCESS)
        return; // a running job stays followed; the request will find the device busy
    for (const Job& job : jobs) {
        Sight sight;
        sight.status = &*status;
        sight.recoveries = facts_.of(job.unit).since(job.recoveriesAtStart);
        end(job, sight);
    }
}

void BurnPoller::wake() {
    wake_.notify_all();
}

void BurnPoller::end(const Job& job, const Sight& sight) {
    {
        std::lock_guard lock(mutex_);
        if (jobs_.erase(job.id) == 0)
            return; // ended already
    }
    listener_.ended(job, sight);
}

void BurnPoller::loop(std::stop_token stop) {
    std::mutex waitMutex; // only for the wait between two rounds
    while (!stop.stop_requested()) {
        round(false);
        std::unique_lock lock(waitMutex);
        (void)wake_.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
}

void BurnPoller::round(bool last) {
    if (!nt::System::exists()) // the host has shut down; its jobs ended with it
        return;
    listener_.roundBegins();
    std::vector<std::pair<Job, uint64_t>> jobs; // with their device's settles so far
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, job] : jobs_)
            jobs.emplace_back(job, starts_[job.device]);
    }
    std::erase_if(failedReads_, [&](const auto& entry) {
        return std::none_of(jobs.begin(), jobs.end(),
                            [&](const auto& job) { return job.first.id == entry.first; });
    });
    for (const auto& [job, settles] : jobs) {
        const std::optional<RECORDING_STATUS> status = QueryRecordingStatus(job.device);
        {
            // Settled meanwhile: this status may be the next job's already.
            std::lock_guard lock(mutex_);
            if (starts_[job.device] != settles || !jobs_.contains(job.id))
                continue;
        }
        Sight sight;
        sight.status = status ? &*status : nullptr;
        // After the status: the port counts a command before its sender learns how it ended,
        // so every recovery of a job that has ended is counted by now.
        sight.recoveries = facts_.of(job.unit).since(job.recoveriesAtStart);
        const bool running = status && status->recordingStatus == RECSTAT_IN_PROCESS;
        if (running && !last) {
            failedReads_.erase(job.id);
            sight.driveBuffer = DriveBufferNow(job.device);
            listener_.progressed(job, sight);
            continue;
        }
        if (running)
            sight.end = End::HostStops;
        else if (!status && !last && ++failedReads_[job.id] < kReadsBeforeGone)
            continue;
        else if (!status)
            sight.end = last ? End::HostStops : End::Gone;
        failedReads_.erase(job.id);
        end(job, sight);
    }
}

} // namespace kilnar_host::detail
