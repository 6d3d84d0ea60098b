/*
 * Keeps the records of burn jobs as JSON, in memory and in a store on disk, and answers clients'
 * questions about them. The poller reports a job's progress and end, the file-close hook brings
 * the digest of its source, and clients add verify, closing and admission notes. These changes are
 * made under mutex_, while drives are queried and records written without it, so a slow drive does
 * not hold up readers. Methods ending in Locked, and readable, need mutex_ held; the constructor
 * may do without because nothing else uses the book yet.
 */
#include "burn_book.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "burn_json.h"
#include "burn_notes.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "unit_queries.h"

namespace kilnar_host::detail {
using nlohmann::json;

namespace {

// Verify runs a record remembers, to refuse a second note from one of them.
constexpr size_t kVerifyRunsKept = 16;
// Rounds in which an ended job's disc is read again while the drive does not answer.
constexpr uint32_t kAfterReads = 50;
// Reads of the disc after a closing note while the drive is still busy, and the pause between.
constexpr int kClosingReads = 25;
constexpr auto kClosingReadPause = std::chrono::milliseconds(20);

// A record id as clients write it: digits only.
bool ParseId(const std::string& text, uint64_t& number, std::string& why) {
    // An empty text passes and gives 0, which list takes as "from the start" and readable turns
    // away by itself.
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || number > UINT64_MAX / 10) {
            why = "\"" + text.substr(0, 64) + "\" is no burn record id";
            return false;
        }
        number = number * 10 + uint64_t(c - '0');
    }
    return true;
}

} // namespace

// The order of the steps matters: records are repaired and trimmed before the hook and the poller
// start, since from then on other threads reach the book.
BurnBook::BurnBook(Host& host)
    : host_(host), store_(host.burnRecordsPath()), records_(store_.load()) {
    for (auto& [id, record] : records_) {
        // New ids go on above the highest one loaded: with records 3 and 7 on disk, nextId_
        // becomes at least 8. Id order is therefore age order, which the search for the oldest or
        // newest record relies on.
        nextId_ = std::max(nextId_, id + 1);
        nt::DeviceSecurity access;
        if (const auto it = record.find("access"); it != record.end() && it->is_object()) {
            access.owner = it->value("owner", 0u);
            access.group = it->value("group", 0u);
            access.mode = it->value("mode", 0u);
        } else {
            access.mode = 0; // only root and kilnard's user may read a record without one
        }
        access_[id] = access;
        // After this loop no loaded record is still in process, so the trimming below can treat
        // each of them as ended. The correction is written at once; a failed write is only traced
        // and the book carries on with its copy in memory.
        if (record.value("outcome", "") == "RECSTAT_IN_PROCESS") {
            // A host that stops ends its records; this one ended without (killed, crashed),
            // perhaps just after the job had ended.
            record["outcome"] = "UNKNOWN";
            record["ended"] = nullptr;
            record["note"] = "kilnard ended without seeing the job end (it was killed or "
                             "crashed): how the job ended is not known; the disc is as the job "
                             "left it";
            std::string why;
            if (!store_.write(id, record, why))
                host_.system().trace().append("kilnard: " + why + "\n");
        }
    }
    trimLoadedLocked();
    hookGate_->book = this;
    // The hook holds the gate and not the book, so a call that comes after the book is gone finds
    // a null pointer instead of a dangling one. The gate's mutex is held during fileClosed, which
    // takes mutex_ after it; code holding mutex_ must not take the gate's mutex.
    host_.system().setFileCloseHook([gate = hookGate_](const nt::System::FileReadSummary& summary) {
        std::lock_guard lock(gate->mutex);
        if (gate->book != nullptr)
            gate->book->fileClosed(summary);
    });
    host_.bus().observe(facts_);
    poller_.start();
}

BurnBook::~BurnBook() {
    // The last round while the devices are still there: jobs that ended get their end, those
    // still running end as the host's stop ends them.
    poller_.stop();
    // The host may have shut its system down already (a server that never served).
    if (nt::System::exists())
        nt::System::current().setFileCloseHook({});
    {
        // Waits for a hook call already inside fileClosed; later calls see null and do nothing.
        std::lock_guard lock(hookGate_->mutex);
        hookGate_->book = nullptr;
    }
    // The bus keeps its reference to the facts, which hold nothing of the book: the host may
    // have torn its bus down already.
}

// Does the work put off since the last round: it reads again the discs whose state after the job
// is still unknown, then writes the records marked dirty. Both lists are taken under the lock and
// worked through without it, because disc queries and file writes can take long.
void BurnBook::roundBegins() {
    std::set<uint64_t> dirty;
    std::map<uint64_t, std::pair<std::string, uint32_t>> unread;
    {
        std::lock_guard lock(mutex_);
        dirty.swap(dirty_);
        unread = afterUnread_;
    }
    for (const auto& [id, device] : unread) {
        const auto after = QueryDiscInformation(device.first);
        std::lock_guard lock(mutex_);
        // The lock was released during the query, so the entry is looked up again. Going by the
        // copy alone could overwrite the disc state that a closing note has just stored.
        const auto waiting = afterUnread_.find(id);
        if (waiting == afterUnread_.end())
            continue; // a closing note or the next job came first
        const auto record = records_.find(id);
        if (after && record != records_.end()) {
            record->second["medium"]["after"] = *after;
            dirty.insert(id);
        }
        // The count goes up only on a failed read of a record that still exists. An entry starts
        // at 0, so the 50th failure brings it to 50 and ends the attempts, leaving the medium's
        // state null.
        if (after || record == records_.end() || ++waiting->second.second >= kAfterReads)
            afterUnread_.erase(waiting);
    }
    for (const uint64_t id : dirty)
        persist(id);
}

// Updates the record in memory and neither marks it dirty nor writes it; the figures reach the
// file when something else persists the record, at the latest when the job ends. The sight must
// carry a status, which is read without a check.
void BurnBook::progressed(const BurnPoller::Job& job, const BurnPoller::Sight& sight) {
    const RECORDING_STATUS& status = *sight.status;
    std::lock_guard lock(mutex_);
    const auto record = records_.find(job.id);
    if (record == records_.end())
        return;
    json& r = record->second;
    // Copies: the driver's record is packed, and JSON takes references.
    r["blocksWritten"] = uint32_t(status.blocksWritten);
    r["recoveries"] = sight.recoveries.toJson();
    // The queue is empty before the reader's first packet: only a started queue counts.
    if (status.queueCapacity != 0 && status.blocksWritten != 0) {
        // Integer percent, rounded down: 45 of 60 packets give 75. A later 20 of 60 gives 33 and
        // replaces it, while a rise afterwards changes nothing, so the record keeps the lowest
        // fill seen.
        const uint32_t percent = status.queueLevel * 100 / status.queueCapacity;
        if (r["minQueueFill"].is_null() || percent < r["minQueueFill"].value("percent", 0u))
            r["minQueueFill"] = {{"packets", uint32_t(status.queueLevel)},
                                 {"capacity", uint32_t(status.queueCapacity)},
                                 {"percent", percent}};
    }
    const json& buffer = sight.driveBuffer;
    // Keeps the lowest fill in the same way. A null buffer means there is no reading this time,
    // and before the first block is written an empty buffer would say nothing about the recording.
    if (!buffer.is_null() && status.blocksWritten != 0 &&
        (r["minDriveBufferFill"].is_null() ||
         buffer.value("percent", 0u) < r["minDriveBufferFill"].value("percent", 0u)))
        r["minDriveBufferFill"] = buffer;
    activity_.sawProgress(job.id, r);
}

// Settles how a job ended. The disc and the recorder are asked first, without the lock; the record
// is then completed and counted under it, and written to disk last.
void BurnBook::ended(const BurnPoller::Job& job, const BurnPoller::Sight& sight) {
    // A drive still flushing the job's last blocks answers not ready: read again later.
    const json after = QueryDiscInformation(job.device).value_or(json());
    // An emulated recorder counts the underruns of its current or last recording.
    std::optional<uint32_t> underruns;
    // For a device that is not an emulated recorder, underruns stays unset and the record's own
    // field is left as it was.
    for (const auto& device : host_.devices())
        if (device.recorder && device.pdo == job.unit)
            underruns = device.recorder->state().recordingUnderruns;
    {
        std::lock_guard lock(mutex_);
        const auto record = records_.find(job.id);
        if (record == records_.end())
            return;
        json& r = record->second;
        r["ended"] = BurnTimeNow();
        r["medium"]["after"] = after;
        // Queues the disc for roundBegins with no failed reads counted yet.
        if (after.is_null())
            afterUnread_[job.id] = {job.device, 0};
        r["recoveries"] = sight.recoveries.toJson();
        if (underruns)
            r["underruns"] = *underruns;
        // Only End::Status comes with a final status to read; the other ends have to say in the
        // note why the result is not known from the driver.
        switch (sight.end) {
        case BurnPoller::End::Status:
            NoteFinalStatus(r, *sight.status);
            JudgeSource(r);
            break;
        case BurnPoller::End::Gone:
            r["outcome"] = "DEVICE_GONE";
            r["note"] = "the job's status could no longer be read: the device went away";
            break;
        case BurnPoller::End::Replaced:
            r["outcome"] = "UNKNOWN";
            r["note"] = "the next job on the device started before kilnard read this job's end: "
                        "how it ended is not known";
            break;
        case BurnPoller::End::HostStops:
            r["outcome"] = "KILNARD_STOPPED";
            r["note"] = "kilnard stopped while the job ran; the disc is as the job left it";
            break;
        }
        // Comes after the switch because sawEnd sorts the job by the outcome set there.
        activity_.sawEnd(job.id, r);
    }
    persist(job.id);
}

// Matches a closed file to its job by the object that opened it; files nobody waits for are
// ignored. The digest is noted in memory and the record marked dirty, so the thread that closes
// the file does not write to disk itself.
void BurnBook::fileClosed(const nt::System::FileReadSummary& summary) {
    std::lock_guard lock(mutex_);
    const auto waiting = awaitingDigest_.find(summary.opener.get());
    if (waiting == awaitingDigest_.end())
        return;
    const uint64_t id = waiting->second.first;
    if (id == 0) { // the start request is still in the driver: its end takes the digest
        earlyDigests_[summary.opener.get()] = summary;
        awaitingDigest_.erase(waiting);
        return;
    }
    awaitingDigest_.erase(waiting);
    const auto record = records_.find(id);
    if (record == records_.end())
        return;
    NoteDigest(record->second, summary);
    dirty_.insert(id);
    poller_.wake();
}

// Writes a copy of the record, so mutex_ is free during the disk access. writeMutex_ is held from
// the copy to the end of the write: otherwise, of two calls for one record, the one with the older
// copy could write last. It is taken before mutex_, so a caller must not hold mutex_.
void BurnBook::persist(uint64_t id) {
    std::lock_guard write(writeMutex_);
    json record;
    {
        std::lock_guard lock(mutex_);
        const auto it = records_.find(id);
        if (it == records_.end())
            return;
        record = it->second;
    }
    std::string why;
    if (!store_.write(id, record, why))
        host_.system().trace().append("kilnard: " + why + "\n");
    // Let go of while it was written: its file must not outlive it.
    std::lock_guard lock(mutex_);
    // dropLocked may have removed the file just before the write created it again.
    if (!records_.contains(id))
        store_.remove(id);
}

// Takes the id by value, since callers pass a key that lives inside the map entry erased here.
void BurnBook::dropLocked(uint64_t id) {
    store_.remove(id);
    access_.erase(id);
    records_.erase(id);
}

// Walks the ids upwards, so the first match is the oldest. An owner of nullopt matches the records
// whose starter is not known. It returns straight after the erase, which has invalidated the
// loop's iterator.
bool BurnBook::dropOldestEndedLocked(const std::optional<uint32_t>& owner) {
    for (const auto& [id, record] : records_)
        if (OwnerOf(record) == owner && record.value("outcome", "") != "RECSTAT_IN_PROCESS") {
            dropLocked(id);
            return true;
        }
    return false;
}

// Drops the owner's oldest ended records until one more fits under both limits. With a limit of
// 100 per user, 99 records and one start on its way make 100, so one ended record goes. If none of
// the owner's records has ended, it fails with the reason in why, even when another user's ended
// records fill the book.
bool BurnBook::makeRoomLocked(const std::optional<uint32_t>& owner, std::string& why) {
    const auto held = [&] {
        size_t count = 0;
        for (const auto& [id, record] : records_)
            count += OwnerOf(record) == owner ? 1 : 0;
        // Starts that have no record yet count as well; otherwise several at once could each find
        // the last free place.
        const auto way = startsOnTheirWay_.find(owner);
        return count + (way == startsOnTheirWay_.end() ? 0 : way->second);
    };
    const auto total = [&] {
        size_t count = records_.size();
        for (const auto& [who, starts] : startsOnTheirWay_)
            count += starts;
        return count;
    };
    const HostLimits& limits = host_.config().limits;
    while (held() >= limits.burnRecordsPerUser || total() >= limits.burnRecords) {
        if (dropOldestEndedLocked(owner))
            continue;
        why = held() >= limits.burnRecordsPerUser
                  ? fmt::format("you have {} burn records of jobs still running or starting, the "
                                "most one user may have",
                                limits.burnRecordsPerUser)
                  : fmt::format("the burn book holds {} records, the most it keeps, and none of "
                                "them is yours to let go of",
                                limits.burnRecords);
        return false;
    }
    return true;
}

// Brings the loaded records under the limits, which may have been lowered since they were written.
// The per-user limit goes first: with 103 records and a limit of 100, three are dropped. The total
// is then cut from the lowest id upwards.
void BurnBook::trimLoadedLocked() {
    const HostLimits& limits = host_.config().limits;
    std::map<std::optional<uint32_t>, size_t> held;
    for (const auto& [id, record] : records_)
        ++held[OwnerOf(record)];
    for (auto& [owner, count] : held)
        for (; count > limits.burnRecordsPerUser && dropOldestEndedLocked(owner); --count) {
        }
    // Nobody's new record pushes here: the oldest go, whoever's they are.
    while (records_.size() > limits.burnRecords)
        dropLocked(records_.begin()->first);
}

// Checks the id, then that the record exists, then that the caller may read it, each with its own
// status. On success callers go straight to records_.at(number), so access_ and records_ must hold
// the same ids.
NTSTATUS BurnBook::readable(const std::string& id, const nt::AccessToken* token, uint64_t& number,
                            std::string& why) const {
    if (!ParseId(id, number, why))
        return STATUS_INVALID_PARAMETER;
    const auto access = access_.find(number);
    if (id.empty() || access == access_.end()) {
        why = "no burn record " + id.substr(0, 64);
        return STATUS_NOT_FOUND;
    }
    if (!Server::IsAdministrator(token) && !access->second.allows(token)) {
        why = "burn record " + id + " is of a device you may not open";
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// Gives one page of summaries in id order, starting after the id in after. Records the caller may
// not read are passed over silently. When the page is full, next holds the last id on it, to be
// passed as after for the following page; an empty next means the list is complete.
NTSTATUS BurnBook::list(const nt::AccessToken* token, const std::string& after, std::string& text,
                        std::string& next) {
    uint64_t from = 0;
    text.clear();
    next.clear();
    if (!after.empty()) {
        std::string why;
        if (!ParseId(after, from, why))
            return STATUS_INVALID_PARAMETER;
    }
    const bool administrator = Server::IsAdministrator(token);
    std::lock_guard lock(mutex_);
    text = "[";
    uint64_t last = 0;
    for (auto it = records_.upper_bound(from); it != records_.end(); ++it) {
        if (!administrator && !access_.at(it->first).allows(token))
            continue;
        const std::string summary =
            SummaryJson(it->first, it->second).dump(-1, ' ', false, json::error_handler_t::replace);
        // The 2 stands for the comma and the closing bracket. While last is 0 the page is still
        // empty and the summary goes in whatever its size; otherwise one large record would stop
        // the listing for good.
        if (last != 0 && text.size() + summary.size() + 2 > kMaxPageBytes) {
            next = std::to_string(last);
            break;
        }
        text += (last != 0 ? "," : "") + summary;
        last = it->first;
    }
    text += "]";
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::show(const std::string& id, const nt::AccessToken* token, std::string& text,
                        std::string& why) {
    std::lock_guard lock(mutex_);
    uint64_t number = 0;
    if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
        return status;
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, where
    // the default would throw.
    text = records_.at(number).dump(2, ' ', false, json::error_handler_t::replace);
    return STATUS_SUCCESS;
}

// Goes from the object name to the view's target and from there to the configured device of that
// name. nullopt means that no such device was found, not that access is denied.
std::optional<nt::DeviceSecurity> BurnBook::securityOf(const std::string& object) const {
    std::string target;
    for (const auto& view : host_.deviceViews())
        if (view.name == object)
            target = view.target;
    if (target.empty())
        return std::nullopt;
    for (const auto& device : host_.devices())
        if (device.config.name == target)
            return device.security;
    return std::nullopt;
}

// nullopt means no job is running on the device; a running job whose starter is not recorded gives
// kUnknownStarter, so callers can tell the two apart.
std::optional<uint32_t> BurnBook::jobStarterOn(PDEVICE_OBJECT object) const {
    const auto described = describe(object);
    if (!described)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // The device's newest record is its job, running until the poller sees it end.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->second.value("device", "") != described->device)
            continue;
        if (it->second.value("outcome", "") != "RECSTAT_IN_PROCESS")
            return std::nullopt;
        return OwnerOf(it->second).value_or(kUnknownStarter);
    }
    return std::nullopt;
}

// Finds the newest record of a device. Success with an empty id means either that there is none or
// that the caller may not read it; the search stops at the newest and does not fall back to an
// older one.
NTSTATUS BurnBook::idOf(const std::string& device, const nt::AccessToken* token, std::string& id,
                        std::string& why) {
    const std::string object = host_.resolve(device);
    const bool administrator = Server::IsAdministrator(token);
    id.clear();
    // Who may not open the device learns nothing of its jobs, not even whether it had any.
    const auto security = securityOf(object);
    if (!administrator && security && !security->allows(token)) {
        why = "you may not open " + device.substr(0, 256);
        return STATUS_ACCESS_DENIED;
    }
    std::lock_guard lock(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->second.value("device", "") == object) {
            if (administrator || access_.at(it->first).allows(token))
                id = std::to_string(it->first);
            break;
        }
    return STATUS_SUCCESS;
}

// Runs change on the live record with mutex_ held, so change may use the Locked helpers but must
// not call persist, which takes the mutex itself. If change fails, its status goes back to the
// client and nothing is written.
NTSTATUS BurnBook::addNote(const std::string& id, const nt::AccessToken* token, std::string& why,
                           const std::function<NTSTATUS(json& record)>& change) {
    uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
            return status;
        if (const NTSTATUS status = change(records_.at(number)); !NT_SUCCESS(status))
            return status;
    }
    persist(number);
    return STATUS_SUCCESS;
}

// Checks access before settling, so a caller without rights sets nothing in motion. The device
// name is copied out because the record may be dropped once the lock is released.
NTSTATUS BurnBook::readableJob(const std::string& id, const nt::AccessToken* token,
                               uint64_t& number, std::string& device, std::string& why) {
    {
        std::lock_guard lock(mutex_);
        if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
            return status;
        device = records_.at(number).value("device", "");
    }
    // The client saw the job end; the book may not have yet.
    settleIfRunning(number);
    return STATUS_SUCCESS;
}

// Returns the reason why the job's recording can no longer be in the drive, or an empty string.
// Without a reading of the disc, only the later records speak: if job 5 is asked about and job 8
// began on a blank disc in the same device, job 5's disc has been taken out or erased.
std::string BurnBook::discGoneLocked(uint64_t number, const json& medium) const {
    const json& record = records_.at(number);
    const std::string device = record.value("device", "");
    if (medium.is_object() && medium.value("status", "") == "blank")
        return "the disc in " + device + " is blank now: job " + std::to_string(number) +
               "'s recording is no longer on it";
    for (auto it = records_.upper_bound(number); it != records_.end(); ++it) {
        const json& later = it->second;
        const json& before = later.contains("medium") ? later["medium"]["before"] : json();
        if (later.value("device", "") == device && before.is_object() &&
            before.value("status", "") == "blank")
            return fmt::format("job {} started on a blank disc in {} after job {}: job {}'s "
                               "recording is no longer in the drive",
                               it->first, device, number, number);
    }
    return {};
}

// Queries the disc before taking the lock, then makes all the checks and the change in one step
// under it, so that two notes cannot both pass the check for a repeated run.
NTSTATUS BurnBook::noteVerify(const std::string& id, const nt::AccessToken* token,
                              const std::string& note, std::string& why) {
    uint64_t number = 0;
    std::string device;
    if (const NTSTATUS status = readableJob(id, token, number, device, why); !NT_SUCCESS(status))
        return status;
    const json parsed = ParseVerifyNote(note, why);
    if (parsed.is_null())
        return STATUS_INVALID_PARAMETER;
    // A verify run is one process: it notes its result once, however often it asks.
    const std::string run = VerifyRunOf(token);
    const json medium = QueryDiscInformation(device).value_or(json());
    return addNote(id, token, why, [&](json& record) {
        if (!StartedBy(record, token) && !Server::IsAdministrator(token)) {
            why = "only the user who started job " + id + " or an administrator notes its verify";
            return STATUS_ACCESS_DENIED;
        }
        if (record.value("outcome", "") == "RECSTAT_IN_PROCESS") {
            why = "job " + id + " is still recording: its disc is not to be verified yet";
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (const std::string other = VerifyBelongsElsewhere(parsed, record, id); !other.empty()) {
            why = other;
            return STATUS_INVALID_PARAMETER;
        }
        if (const std::string gone = discGoneLocked(number, medium); !gone.empty()) {
            why = gone;
            return STATUS_INVALID_DEVICE_STATE;
        }
        // The reference stays good while other keys are added to the record below, because
        // nlohmann's json keeps an object's members in a std::map.
        json& runs = record["verifyRuns"];
        if (!runs.is_array())
            runs = json::array();
        if (!run.empty() && std::find(runs.begin(), runs.end(), run) != runs.end()) {
            why = "this verify run has noted its result on burn record " + id + " already";
            return STATUS_INVALID_DEVICE_STATE;
        }
        record["verify"] = VerifyField(parsed, record["source"], token);
        // Must follow the assignment above: sawVerify reads the result from the record's verify
        // field.
        activity_.sawVerify(record);
        runs.push_back(run);
        if (runs.size() > kVerifyRunsKept)
            runs.erase(runs.begin());
        return STATUS_SUCCESS;
    });
}

// Stores the closing result together with a fresh reading of the disc. The checks run once before
// the wait for the drive and again with the change, since the lock is not held in between.
NTSTATUS BurnBook::noteClosing(const std::string& id, const nt::AccessToken* token,
                               const std::string& note, std::string& why) {
    uint64_t number = 0;
    std::string device;
    if (const NTSTATUS status = readableJob(id, token, number, device, why); !NT_SUCCESS(status))
        return status;
    json closing = ClosingField(note, token, why);
    if (closing.is_null())
        return STATUS_INVALID_PARAMETER;
    // Who may not note it, or notes it again, waits for no disc.
    const auto mayNote = [&](const json& record) {
        if (!StartedBy(record, token) && !Server::IsAdministrator(token)) {
            why = "only the user who started job " + id + " or an administrator notes its closing";
            return STATUS_ACCESS_DENIED;
        }
        if (record.contains("closing") && !record["closing"].is_null()) {
            why = "burn record " + id + " has its closing noted already";
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Goes by driverOutcome, what the driver reported, and not by outcome. A job that only
        // computed checksums wrote no disc, so it is refused too.
        if (record.value("driverOutcome", "") != "RECSTAT_COMPLETE" ||
            record["job"].value("checksumOnly", false)) {
            why = "job " + id + " did not complete a recording: it has no disc to close";
            return STATUS_INVALID_DEVICE_STATE;
        }
        return STATUS_SUCCESS;
    };
    {
        std::lock_guard lock(mutex_);
        if (const NTSTATUS status = mayNote(records_.at(number)); !NT_SUCCESS(status))
            return status;
    }
    // The drive has just finished closing; it may still say so for a moment.
    std::optional<json> after;
    // Stops at the first answer. With 25 reads and a pause before each but the first, the pauses
    // add up to at least 24 * 20 = 480 ms when the drive stays busy.
    for (int read = 0; read < kClosingReads && !after; ++read) {
        if (read != 0)
            std::this_thread::sleep_for(kClosingReadPause);
        after = QueryDiscInformation(device);
    }
    return addNote(id, token, why, [&](json& record) {
        // Checked again: another note may have come meanwhile.
        if (const NTSTATUS status = mayNote(record); !NT_SUCCESS(status))
            return status;
        record["closing"] = std::move(closing);
        record["medium"]["after"] = after.value_or(json());
        // The state has just been settled here, so roundBegins must not read this disc again and
        // replace it, perhaps with that of another disc.
        afterUnread_.erase(number);
        JudgeClosing(record, record["medium"]["after"]);
        return STATUS_SUCCESS;
    });
}

// Needs neither the drive nor the job's end, so it can be noted while the job still records. A
// second admission is refused and the first one stays.
NTSTATUS BurnBook::noteAdmission(const std::string& id, const nt::AccessToken* token,
                                 const std::string& note, std::string& why) {
    return addNote(id, token, why, [&](json& record) {
        json admission = AdmissionField(note, why);
        if (admission.is_null())
            return STATUS_INVALID_PARAMETER;
        if (!StartedBy(record, token) && !Server::IsAdministrator(token)) {
            why = "only the user who started job " + id + " notes its admission";
            return STATUS_ACCESS_DENIED;
        }
        if (record.contains("admission") && !record["admission"].is_null()) {
            why = "burn record " + id + " has its admission noted already";
            return STATUS_INVALID_DEVICE_STATE;
        }
        record["admission"] = std::move(admission);
        return STATUS_SUCCESS;
    });
}

} // namespace kilnar_host::detail
