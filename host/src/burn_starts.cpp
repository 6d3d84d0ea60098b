// The requests the burn book sees go by: a job start, which gets its record (what was known
// before it ran, who asked, the unit's counts at that moment) and runs with an identity of its
// own; and the pool allocation whose size the device's next job record names.
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "burn_book.h"
#include "burn_json.h"
#include "kilnar_host/host.h"
#include "unit_queries.h"

namespace kilnar_host::detail {
using nlohmann::json;

// Carries one start's Pending from beforeStart() to afterStart(), and with it the device's start
// lock, so the next start on that device waits until this one is booked. identity() and refusal()
// read through pending_, so they may only be called before ended(), which moves it away.
class BurnBook::JobStart final : public ControlObserver::Passage {
public:
    JobStart(BurnBook& book, std::unique_ptr<Pending> pending)
        : book_(book), pending_(std::move(pending)) {}
    // A start refused before the driver saw it leaves nothing behind.
    ~JobStart() override {
        // Still set only when ended() never ran. STATUS_CANCELLED is a failure status, so
        // afterStart() takes its failure path and gives back the counted start and the digest
        // entry.
        if (pending_)
            book_.afterStart(std::move(pending_), STATUS_CANCELLED);
    }
    JobStart(const JobStart&) = delete;
    JobStart& operator=(const JobStart&) = delete;
    std::shared_ptr<const nt::AccessToken> identity() const override { return pending_->jobToken; }
    NTSTATUS refusal(std::string& why) const override {
        why = pending_->why;
        return pending_->refused;
    }
    void ended(NTSTATUS status, std::span<const uint8_t>) override {
        book_.afterStart(std::move(pending_), status);
    }

private:
    BurnBook& book_;
    std::unique_ptr<Pending> pending_;
};

// Learns from a finished allocation how many buffers the device holds, for the record of its next
// job. A failed request or an output shorter than four bytes leaves the earlier count standing.
class BurnBook::CacheAllocation final : public ControlObserver::Passage {
public:
    CacheAllocation(BurnBook& book, PDEVICE_OBJECT device) : book_(book), device_(device) {}
    std::shared_ptr<const nt::AccessToken> identity() const override { return nullptr; }
    void ended(NTSTATUS status, std::span<const uint8_t> output) override {
        uint32_t held = 0;
        if (!NT_SUCCESS(status) || output.size() < sizeof(held))
            return;
        // Copied rather than cast, as a byte span promises no alignment for a uint32_t.
        std::memcpy(&held, output.data(), sizeof(held));
        book_.sawCacheBuffers(device_, held);
    }

private:
    BurnBook& book_;
    PDEVICE_OBJECT device_;
};

// Picks the passage for a request by its code. Null means the book does not follow it: neither an
// allocation nor a start, or a start that beforeStart() could not describe. A start refused for
// want of room still gets a passage, which carries the refusal.
std::unique_ptr<ControlObserver::Passage>
BurnBook::before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                 const std::shared_ptr<const nt::AccessToken>& client) {
    if (code == IOCTL_CDRECORDER_ALLOCATE_CACHE)
        return std::make_unique<CacheAllocation>(*this, device);
    if (!StartsJob(code))
        return nullptr;
    auto pending = beforeStart(device, code, input, client);
    if (!pending)
        return nullptr;
    return std::make_unique<JobStart>(*this, std::move(pending));
}

// Builds the Pending from two host lists: the configured device that matches the object gives
// access, unit and target, then the view with the same target gives the name and the product
// strings.
std::optional<BurnBook::Pending> BurnBook::describe(PDEVICE_OBJECT object) const {
    std::optional<Pending> found;
    std::string target;
    host_.visitDevices([&](const std::vector<Host::Device>& devices) {
        for (const auto& device : devices)
            if (object != nullptr && host_.deviceObject(device) == object) {
                found.emplace();
                found->access = device.security;
                found->unit = device.pdo;
                target = device.config.name;
                found->record["recorder"] = {{"target", device.config.name},
                                             {"transport", KindName(device.config.kind)}};
            }
    });
    if (!found)
        return std::nullopt;
    for (const auto& view : host_.deviceViews())
        if (view.target == target) {
            found->device = view.name;
            auto& recorder = found->record["recorder"];
            recorder["vendor"] = view.vendor;
            recorder["product"] = view.product;
            recorder["revision"] = view.revision;
        }
    // The name is the key to the start locks, the buffer counts and the poller's jobs, so a device
    // without one cannot be followed.
    if (found->device.empty())
        return std::nullopt;
    return found;
}

// Gathers what must be known before the driver sees the request. The order matters: start lock,
// settle, recovery counts, then the slower queries without mutex_, and last the room check, so
// that nothing is counted for a start that gives up earlier.
std::unique_ptr<BurnBook::Pending>
BurnBook::beforeStart(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                      const std::shared_ptr<const nt::AccessToken>& client) {
    json job;
    std::string source;
    if (!JobJson(code, input, job, source))
        return nullptr;
    auto described = describe(device);
    if (!described)
        return nullptr;
    auto pending = std::make_unique<Pending>(std::move(*described));
    // Taken before the settle and held in the Pending until afterStart() is through with
    // poller_.follow(). The next start's settle therefore finds this job among the followed ones.
    pending->startLock = startLockOf(pending->device);
    // The device's last job gets its own end before this request may replace its status.
    poller_.settle(pending->device);
    // Read after the settle and before the request runs; the poller later takes the job's
    // recoveries as those since this point.
    pending->recoveriesAtStart = facts_->of(pending->unit);
    json& record = pending->record;
    const std::string& name = pending->device;
    {
        std::lock_guard lock(mutex_);
        if (const auto held = cacheHeld_.find(name); held != cacheHeld_.end())
            job["cacheBuffers"] = held->second;
    }
    record["device"] = name;
    record["job"] = std::move(job);
    json sourceJson = {{"name", source}, {"sha256", nullptr}, {"bytesRead", nullptr}};
    const std::string hostPath = HostPathOf(source, host_.system().volumes());
    struct stat info {};
    // Null, not 0, when the source has no host path or stat fails, so an unknown size differs from
    // an empty file.
    sourceJson["size"] = !hostPath.empty() && ::stat(hostPath.c_str(), &info) == 0
                             ? json(uint64_t(info.st_size))
                             : json();
    record["source"] = std::move(sourceJson);
    const auto serial = QueryUnitSerial(name);
    record["recorder"]["serial"] = serial && !serial->empty() ? json(*serial) : json();
    record["medium"] = {{"before", QueryDiscInformation(name).value_or(json())},
                        {"after", nullptr}};
    if (client) {
        record["startedBy"] = {{"uid", client->uid}, {"gid", client->gid}, {"pid", client->pid}};
        // A copy for each start, because the token's address is the key in awaitingDigest_ and
        // earlyDigests_. Two starts by one client would otherwise share an entry.
        pending->jobToken = std::make_shared<const nt::AccessToken>(*client);
        pending->owner = client->uid;
    } else {
        record["startedBy"] = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        // Checked and counted under one lock, so no other start of the owner slips in between the
        // two.
        if (!makeRoomLocked(pending->owner, pending->why)) {
            pending->refused = STATUS_INSUFFICIENT_RESOURCES;
            pending->jobToken.reset();
            // Returned before the count and the digest entry are made, which is why afterStart()
            // has nothing to undo for a refused start.
            return pending;
        }
        ++startsOnTheirWay_[pending->owner];
        // Listened for from before the start: the job's reader may be done with the source
        // before the start request returns.
        if (pending->jobToken)
            awaitingDigest_[pending->jobToken.get()] = {0, pending->jobToken};
    }
    record["access"] = {{"owner", pending->access.owner},
                        {"group", pending->access.group},
                        {"mode", pending->access.mode}};
    return pending;
}

// Books the outcome of a start. A failure undoes what beforeStart() counted and leaves no record;
// a success gets an id and a record, and only then is the job written out and followed.
void BurnBook::afterStart(std::unique_ptr<Pending> pending, NTSTATUS status) {
    if (!NT_SUCCESS(pending->refused))
        return; // it kept no room and listens for nothing
    std::unique_lock lock(mutex_);
    // With two starts on their way the first to end leaves 1, the second reaches 0 and removes the
    // entry.
    if (auto way = startsOnTheirWay_.find(pending->owner);
        way != startsOnTheirWay_.end() && --way->second == 0)
        startsOnTheirWay_.erase(way);
    if (!NT_SUCCESS(status)) {
        if (pending->jobToken) {
            awaitingDigest_.erase(pending->jobToken.get());
            // The reader may have delivered a digest even though the start then failed.
            earlyDigests_.erase(pending->jobToken.get());
        }
        return;
    }
    uint64_t id = 0;
    {
        // Taken only after success, so a failed start uses up no id.
        id = nextId_++;
        json& record = pending->record;
        record["id"] = std::to_string(id);
        record["started"] = BurnTimeNow();
        record["ended"] = nullptr;
        record["outcome"] = "RECSTAT_IN_PROCESS";
        record["blocksWritten"] = 0;
        record["minQueueFill"] = nullptr;
        record["minDriveBufferFill"] = nullptr;
        record["underruns"] = nullptr;
        record["recoveries"] = nullptr;
        record["verify"] = nullptr;
        records_[id] = std::move(record);
        access_[id] = pending->access;
        // The disc of the device's earlier jobs is this job's now.
        std::erase_if(afterUnread_,
                      [&](const auto& entry) { return entry.second.first == pending->device; });
        // A job of the device before this one that never got its digest will not get it now
        // (jobs whose start is still in the driver, id 0, are left alone).
        std::erase_if(awaitingDigest_, [&](const auto& entry) {
            // This job's own entry still has id 0 here and so survives the sweep. If job 12 on
            // this device still waits for its digest when job 13 starts, its entry goes; an entry
            // of a job on another device stays while its record exists.
            if (entry.second.first == 0)
                return false;
            const auto it = records_.find(entry.second.first);
            return it == records_.end() || it->second.value("device", "") == pending->device;
        });
        if (pending->jobToken) {
            // A digest that came before the start returned is noted at once and the wait ends.
            // Otherwise the entry changes from id 0 to the real id.
            const auto early = earlyDigests_.find(pending->jobToken.get());
            if (early != earlyDigests_.end()) {
                NoteDigest(records_[id], early->second);
                earlyDigests_.erase(early);
                awaitingDigest_.erase(pending->jobToken.get());
            } else {
                awaitingDigest_[pending->jobToken.get()] = {id, pending->jobToken};
            }
        }
    }
    // follow() may call the listener's ended() on this very thread for a job it replaces, so
    // mutex_ is not held over it.
    lock.unlock();
    persist(id);
    poller_.follow({id, pending->device, pending->unit, pending->recoveriesAtStart});
}

// Call without mutex_, which is taken here to find or make the device's lock. The wait itself
// happens outside it, so a slow start on one device does not stop the book for others. Taking
// mutex_ while holding a start lock is fine; the reverse order could deadlock.
std::unique_lock<std::mutex> BurnBook::startLockOf(const std::string& device) {
    std::mutex* startLock = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto& slot = startLocks_[device];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        startLock = slot.get();
    }
    return std::unique_lock(*startLock);
}

// Brings a record that still says the job runs up to date. The device name is copied out first,
// since startLockOf() needs mutex_ itself; the start lock then keeps a new job from replacing the
// status while it is read.
void BurnBook::settleIfRunning(uint64_t id) {
    std::string device;
    {
        std::lock_guard lock(mutex_);
        const auto it = records_.find(id);
        if (it == records_.end() || it->second.value("outcome", "") != "RECSTAT_IN_PROCESS")
            return;
        device = it->second.value("device", "");
    }
    const auto startLock = startLockOf(device);
    poller_.settle(device);
}

void BurnBook::sawCacheBuffers(PDEVICE_OBJECT device, uint32_t held) {
    const auto described = describe(device);
    if (!described)
        return;
    std::lock_guard lock(mutex_);
    // The latest allocation wins; beforeStart() copies this into the job as cacheBuffers.
    cacheHeld_[described->device] = held;
}

} // namespace kilnar_host::detail
