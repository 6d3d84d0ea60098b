#include "burn_book.h"

#include "burn_json.h"
#include "burn_notes.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "unit_queries.h"

namespace kilnar_host::detail {
using nlohmann::json;

BurnBook::BurnBook(Host& host)
    : host_(host), store_(host.burnRecordsPath()), records_(store_.load()) {
    for (auto& [id, record] : records_) {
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
        if (record.value("outcome", "") == "RECSTAT_IN_PROCESS") {
            // The driver ran inside the host: the job ended with it.
            record["outcome"] = "KILNARD_STOPPED";
            record["ended"] = nullptr;
            record["note"] = "kilnard stopped while the job ran; the disc is as the job left it";
            std::string why;
            if (!store_.write(id, record, why))
                host_.system().trace().append("kilnard: " + why + "\n");
        }
    }
    rotateLocked();
    hookGate_->book = this;
    host_.system().setFileCloseHook([gate = hookGate_](const nt::System::FileReadSummary& summary) {
        std::lock_guard lock(gate->mutex);
        if (gate->book != nullptr)
            gate->book->fileClosed(summary);
    });
    host_.bus().observe(facts_);
}

BurnBook::~BurnBook() {
    // The host may have shut its system down already (a server that never served).
    if (nt::System::exists())
        nt::System::current().setFileCloseHook({});
    {
        std::lock_guard lock(hookGate_->mutex);
        hookGate_->book = nullptr;
    }
    // The bus keeps its reference to the facts, which hold nothing of the book: the host may
    // have torn its bus down already.
}

void BurnBook::roundBegins() {
    std::set<uint64_t> dirty;
    {
        std::lock_guard lock(mutex_);
        dirty.swap(dirty_);
    }
    for (const uint64_t id : dirty)
        persist(id);
}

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
        const uint32_t percent = status.queueLevel * 100 / status.queueCapacity;
        if (r["minQueueFill"].is_null() || percent < r["minQueueFill"].value("percent", 0u))
            r["minQueueFill"] = {{"packets", uint32_t(status.queueLevel)},
                                 {"capacity", uint32_t(status.queueCapacity)},
                                 {"percent", percent}};
    }
    const json& buffer = sight.driveBuffer;
    if (!buffer.is_null() && status.blocksWritten != 0 &&
        (r["minDriveBufferFill"].is_null() ||
         buffer.value("percent", 0u) < r["minDriveBufferFill"].value("percent", 0u)))
        r["minDriveBufferFill"] = buffer;
}

void BurnBook::ended(const BurnPoller::Job& job, const BurnPoller::Sight& sight) {
    const json after = QueryDiscInformation(job.device).value_or(json());
    // An emulated recorder counts the underruns of its current or last recording.
    std::optional<uint32_t> underruns;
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
        r["recoveries"] = sight.recoveries.toJson();
        if (underruns)
            r["underruns"] = *underruns;
        if (sight.status == nullptr) {
            r["outcome"] = "DEVICE_GONE";
            r["note"] = "the job's status could no longer be read: the device went away";
        } else {
            NoteFinalStatus(r, *sight.status);
        }
    }
    persist(job.id);
}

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
}

void BurnBook::rotateLocked() {
    while (records_.size() > BurnStore::kMaxRecords) {
        auto oldest = records_.begin();
        while (oldest != records_.end() &&
               oldest->second.value("outcome", "") == "RECSTAT_IN_PROCESS")
            ++oldest;
        if (oldest == records_.end())
            return;
        store_.remove(oldest->first);
        access_.erase(oldest->first);
        records_.erase(oldest);
    }
}

NTSTATUS BurnBook::readable(const std::string& id, const nt::AccessToken* token, uint64_t& number,
                            std::string& why) const {
    number = 0;
    for (const char c : id) {
        if (c < '0' || c > '9' || number > UINT64_MAX / 10) {
            why = "\"" + id.substr(0, 64) + "\" is no burn record id";
            return STATUS_INVALID_PARAMETER;
        }
        number = number * 10 + uint64_t(c - '0');
    }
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

NTSTATUS BurnBook::list(const nt::AccessToken* token, std::string& text) {
    json list = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_)
        if (Server::IsAdministrator(token) || access_.at(id).allows(token))
            list.push_back(SummaryJson(id, record));
    text = list.dump(-1, ' ', false, json::error_handler_t::replace);
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::show(const std::string& id, const nt::AccessToken* token, std::string& text,
                        std::string& why) {
    std::lock_guard lock(mutex_);
    uint64_t number = 0;
    if (const NTSTATUS status = readable(id, token, number, why); !NT_SUCCESS(status))
        return status;
    text = records_.at(number).dump(2, ' ', false, json::error_handler_t::replace);
    return STATUS_SUCCESS;
}

NTSTATUS BurnBook::idOf(const std::string& device, const nt::AccessToken* token, std::string& id,
                        std::string& why) {
    const std::string object = host_.resolve(device);
    std::lock_guard lock(mutex_);
    const auto last = lastJob_.find(object);
    id.clear();
    if (last == lastJob_.end()) {
        // After a restart: the newest stored record of the device.
        for (auto it = records_.rbegin(); it != records_.rend(); ++it)
            if (it->second.value("device", "") == object) {
                id = std::to_string(it->first);
                break;
            }
    } else {
        id = std::to_string(last->second);
    }
    if (id.empty())
        return STATUS_SUCCESS;
    uint64_t number = 0;
    const NTSTATUS status = readable(id, token, number, why);
    if (!NT_SUCCESS(status))
        id.clear();
    return status;
}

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

NTSTATUS BurnBook::noteVerify(const std::string& id, const nt::AccessToken* token,
                              const std::string& note, std::string& why) {
    return addNote(id, token, why, [&](json& record) {
        json verify = VerifyField(note, record["source"], token, why);
        if (verify.is_null())
            return STATUS_INVALID_PARAMETER;
        record["verify"] = std::move(verify);
        return STATUS_SUCCESS;
    });
}

NTSTATUS BurnBook::noteAdmission(const std::string& id, const nt::AccessToken* token,
                                 const std::string& note, std::string& why) {
    return addNote(id, token, why, [&](json& record) {
        json admission = AdmissionField(note, why);
        if (admission.is_null())
            return STATUS_INVALID_PARAMETER;
        const json& starter = record["startedBy"];
        const bool isStarter =
            token != nullptr && starter.is_object() && starter.value("uid", ~0ull) == token->uid;
        if (!isStarter && !Server::IsAdministrator(token)) {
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
