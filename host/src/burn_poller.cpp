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
    : listener_(listener), facts_(facts), thread_([this](std::stop_token stop) { loop(stop); }) {}

BurnPoller::~BurnPoller() {
    thread_.request_stop();
    wake_.notify_all();
}

void BurnPoller::follow(Job job) {
    {
        std::lock_guard lock(mutex_);
        // One job runs on a device at a time: a later one replaces the one before it.
        std::erase_if(jobs_, [&](const auto& entry) { return entry.second.device == job.device; });
        jobs_[job.id] = std::move(job);
    }
    wake();
}

void BurnPoller::wake() {
    wake_.notify_all();
}

void BurnPoller::loop(std::stop_token stop) {
    std::mutex waitMutex; // only for the wait between two rounds
    while (!stop.stop_requested()) {
        round();
        std::unique_lock lock(waitMutex);
        (void)wake_.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
}

void BurnPoller::round() {
    if (!nt::System::exists()) // the host has shut down; its jobs ended with it
        return;
    listener_.roundBegins();
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, job] : jobs_)
            jobs.push_back(job);
    }
    std::erase_if(failedReads_, [&](const auto& entry) {
        return std::none_of(jobs.begin(), jobs.end(),
                            [&](const Job& job) { return job.id == entry.first; });
    });
    for (const Job& job : jobs) {
        const std::optional<RECORDING_STATUS> status = QueryRecordingStatus(job.device);
        Sight sight;
        sight.status = status ? &*status : nullptr;
        // After the status: the port counts a command before its sender learns how it ended,
        // so every recovery of a job that has ended is counted by now.
        sight.recoveries = facts_.of(job.unit).since(job.recoveriesAtStart);
        const bool running = status && status->recordingStatus == RECSTAT_IN_PROCESS;
        if (running) {
            failedReads_.erase(job.id);
            sight.driveBuffer = DriveBufferNow(job.device);
            listener_.progressed(job, sight);
            continue;
        }
        if (!status && ++failedReads_[job.id] < kReadsBeforeGone)
            continue;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.erase(job.id) == 0)
                continue; // replaced meanwhile
        }
        failedReads_.erase(job.id);
        listener_.ended(job, sight);
    }
}

} // namespace kilnar_host::detail
