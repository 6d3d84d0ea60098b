// kilnard's burn records: one for every recording job that started on one of its devices,
// whoever started it and however it ended. The book sees the record-disc request go by (the
// job's record and who sent it), asks the unit itself for what the job record does not say
// (serial number, medium before and after), has the poller follow the job's status until the
// job ends (so a job whose client died is still followed to its end), counts its recoveries
// from the commands the SCSI port saw the unit run, and gets the SHA-256 of what the job read
// from the platform's file layer. Records are read back through kilnard only by users who may
// open the job's device and by administrators, and added to only by the job's starter and
// administrators.
//
// The records kept in all and for one user are the host's limits (max_burn_records,
// max_burn_records_per_user), running jobs' counted: a user's new record lets go of that user's
// oldest ended one, never of another's; a job whose starter has none to let go of when a limit
// is reached is refused before it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "burn_facts.h"
#include "burn_poller.h"
#include "burn_store.h"
#include "control_observer.h"
#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/activity.h"
#include "nt/system.h"

namespace kilnar_host {
class Host;
}

namespace kilnar_host::detail {

class BurnBook final : public ControlObserver, private BurnPoller::Listener {
public:
    // Summaries of one page of the list: far below what one message holds.
    static constexpr size_t kMaxPageBytes = 64 * 1024;

    // Loads the stored records; a record still running was left by a kilnard that ended
    // without seeing its job end, and is ended as UNKNOWN. Throws HostError when the folder
    // cannot be made.
    explicit BurnBook(Host& host);
    ~BurnBook() override;
    BurnBook(const BurnBook&) = delete;
    BurnBook& operator=(const BurnBook&) = delete;

    // The requests a record is kept for go by here (burn_starts.cpp): a job start, and the
    // pool allocation whose size the next job's record names.
    [[nodiscard]] std::unique_ptr<Passage>
    before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
           const std::shared_ptr<const nt::AccessToken>& client) override;

    // Reading and adding to records, for the client `token`. The list comes in pages: the
    // records after id `after` ("" from the first) that fit one page, and in `next` the id to
    // ask after for the next page ("" after the last).
    [[nodiscard]] NTSTATUS list(const nt::AccessToken* token, const std::string& after,
                                std::string& json, std::string& next);
    [[nodiscard]] NTSTATUS show(const std::string& id, const nt::AccessToken* token,
                                std::string& json, std::string& why);
    [[nodiscard]] NTSTATUS idOf(const std::string& device, const nt::AccessToken* token,
                                std::string& id, std::string& why);
    // The uid of whoever started the job that records on the device whose stack `object`
    // tops: nullopt when none does, kUnknownStarter when its record does not say.
    [[nodiscard]] std::optional<uint32_t> jobStarterOn(PDEVICE_OBJECT object) const;
    static constexpr uint32_t kUnknownStarter = UINT32_MAX;
    [[nodiscard]] NTSTATUS noteVerify(const std::string& id, const nt::AccessToken* token,
                                      const std::string& note, std::string& why);
    // The admission check the job started after, from the client that started it (or an
    // administrator): noted once, so that a start against a refusal stays on the record.
    [[nodiscard]] NTSTATUS noteAdmission(const std::string& id, const nt::AccessToken* token,
                                         const std::string& note, std::string& why);
    // How the disc was closed after a completed job, from its starter (or an administrator),
    // once: the book reads the disc and keeps its state; the record says COMPLETE only when
    // the disc is as the close asked.
    [[nodiscard]] NTSTATUS noteClosing(const std::string& id, const nt::AccessToken* token,
                                       const std::string& note, std::string& why);

    // What the recorders have done since the book was made, as its records say.
    [[nodiscard]] const Activity& activity() const { return activity_; }

private:
    class JobStart;
    class CacheAllocation;

    // A job start on its way to the driver: what was known before it ran, and the identity
    // the request runs with (a copy of the client's token of its own, so that the job's reads
    // of its source can be told from every other job's).
    struct Pending {
        std::string device; // \Device\VeVaveruN
        PDEVICE_OBJECT unit = nullptr;
        Recoveries recoveriesAtStart;
        nlohmann::json record;
        nt::DeviceSecurity access;
        std::shared_ptr<const nt::AccessToken> jobToken;
        std::optional<uint32_t> owner; // the starter's uid; none for the host's own jobs
        // Held from before the request goes to the driver until the job is followed: one start
        // at a time on a device, so that the status settled before it is the last job's.
        std::unique_lock<std::mutex> startLock;
        // Set when the book has no room for the job's record: the job does not start.
        NTSTATUS refused = STATUS_SUCCESS;
        std::string why;
    };
    // One start at a time on `device`: see Pending::startLock.
    [[nodiscard]] std::unique_lock<std::mutex> startLockOf(const std::string& device);
    // Record `id`'s job when the book still has it running: its device is settled, so that a
    // job that has ended is seen to.
    void settleIfRunning(uint64_t id);
    // Null when the handle's device is none of the host's devices or the input is no job record.
    [[nodiscard]] std::unique_ptr<Pending>
    beforeStart(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                const std::shared_ptr<const nt::AccessToken>& client);
    // The request ended with `status`; a job started only when it succeeded.
    void afterStart(std::unique_ptr<Pending> pending, NTSTATUS status);
    // The pool a job of the device will use, from its last allocation.
    void sawCacheBuffers(PDEVICE_OBJECT device, uint32_t held);
    // The device (with its name, unit, target, security and identity) whose stack `object` tops.
    [[nodiscard]] std::optional<Pending> describe(PDEVICE_OBJECT object) const;

    void roundBegins() override;
    void progressed(const BurnPoller::Job& job, const BurnPoller::Sight& sight) override;
    void ended(const BurnPoller::Job& job, const BurnPoller::Sight& sight) override;
    void fileClosed(const nt::System::FileReadSummary& summary);
    // Runs `change` on record `id` when `token` may read it, and writes the record when the
    // change succeeds; `why` says why not. `change` runs with mutex_ held.
    NTSTATUS addNote(const std::string& id, const nt::AccessToken* token, std::string& why,
                     const std::function<NTSTATUS(nlohmann::json& record)>& change);
    // Who may open the device named `object` now; none when it is not one of the host's.
    [[nodiscard]] std::optional<nt::DeviceSecurity> securityOf(const std::string& object) const;
    // Writes a record as it is now in memory.
    void persist(uint64_t id);
    // The record `id` when `token` may read it, with its device, its job settled when the book
    // still had it running; else the status that says why not.
    NTSTATUS readableJob(const std::string& id, const nt::AccessToken* token, uint64_t& number,
                         std::string& device, std::string& why);
    // Why record `number`'s recording is no longer on the disc in its drive (`medium` as read
    // now): blank, or a later job started on a blank disc there; "" when it may still be. mutex_
    // held.
    [[nodiscard]] std::string discGoneLocked(uint64_t number, const nlohmann::json& medium) const;
    // The record `id` when `token` may read it; else the status that says why not.
    NTSTATUS readable(const std::string& id, const nt::AccessToken* token, uint64_t& number,
                      std::string& why) const;
    // Makes room for one more record of `owner`, letting go of that owner's oldest ended
    // records (running ones and starts on their way count); false, with `why`, when it has
    // none left to let go of. mutex_ held.
    [[nodiscard]] bool makeRoomLocked(const std::optional<uint32_t>& owner, std::string& why);
    // Lets go of the oldest ended record of `owner`; false when it has none. mutex_ held.
    bool dropOldestEndedLocked(const std::optional<uint32_t>& owner);
    // After loading: every owner within its limit, the book within its own. mutex_ held.
    void trimLoadedLocked();
    void dropLocked(uint64_t id);

    Host& host_;
    BurnStore store_;
    // Told of every command of the host's bus; the book takes a job's counts from it.
    const std::shared_ptr<UnitFacts> facts_ = std::make_shared<UnitFacts>();
    std::mutex writeMutex_;    // one write of a record at a time; taken before mutex_
    mutable std::mutex mutex_; // guards everything below
    std::map<uint64_t, nlohmann::json> records_;
    std::map<uint64_t, nt::DeviceSecurity> access_; // who may read each record
    uint64_t nextId_ = 1;
    std::map<std::string, uint32_t> cacheHeld_; // by device name
    // One per device name, never let go of: see Pending::startLock.
    std::map<std::string, std::unique_ptr<std::mutex>> startLocks_;
    // Starts on their way through the driver, by owner: room is kept for their records.
    std::map<std::optional<uint32_t>, size_t> startsOnTheirWay_;
    // Jobs whose source digest has not come yet, by the identity their reads run with; id 0
    // while the start request is still in the driver (its reader may read the whole source and
    // close it before the request returns).
    std::map<const nt::AccessToken*, std::pair<uint64_t, std::shared_ptr<const nt::AccessToken>>>
        awaitingDigest_;
    // Digests that came while their job's start request was still in the driver.
    std::map<const nt::AccessToken*, nt::System::FileReadSummary> earlyDigests_;
    std::set<uint64_t> dirty_; // changed by the file layer's hook, written by the poll thread
    // Ended jobs whose disc could not be read yet (the drive still busy), by id: their device
    // and the reads tried; the poll thread tries again each round.
    std::map<uint64_t, std::pair<std::string, uint32_t>> afterUnread_;
    // The file layer's hook reaches the book through this, which the book empties before it
    // goes: a hook call already on its way then finds no book.
    struct HookGate {
        std::mutex mutex; // guards book
        BurnBook* book = nullptr;
    };
    std::shared_ptr<HookGate> hookGate_ = std::make_shared<HookGate>();
    Activity activity_;                 // told of each record's change with mutex_ held
    BurnPoller poller_{*this, *facts_}; // last: its thread stops before anything above goes
};

} // namespace kilnar_host::detail
