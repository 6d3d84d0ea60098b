// One logical unit of a bus: its physical device object, its target and the command queue
// that its own thread serves. Internal to the SCSI port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scsiport/bus.h"

namespace scsiport::detail {

class LogicalUnit;

// The bus's command observer, which every unit of the bus tells of its commands. Every
// command of every unit reads it, so a read takes no lock and writes no shared memory: the
// current observer is an atomic pointer, and every observer ever set stays alive as long as
// the slot (they are few: set at a host's start, cleared at its end).
class ObserverSlot {
public:
    void set(std::shared_ptr<CommandObserver> observer);
    [[nodiscard]] CommandObserver* get() const { return current_.load(std::memory_order_acquire); }

private:
    std::atomic<CommandObserver*> current_{nullptr};
    std::mutex setMutex_; // guards kept_; taken only by set()
    std::vector<std::shared_ptr<CommandObserver>> kept_;
};

// The PDO's device extension: how a dispatch routine finds its unit.
struct PdoExtension {
    LogicalUnit* unit;
};

LogicalUnit& UnitOf(PDEVICE_OBJECT pdo);

class LogicalUnit {
public:
    // Creates the PDO \Device\Scsi\Port<port>Unit<number> and starts the queue thread.
    // NULL when the device object cannot be created.
    [[nodiscard]] static std::unique_ptr<LogicalUnit>
    create(PDRIVER_OBJECT driver, const AdapterLimits& limits, std::shared_ptr<ScsiTarget> target,
           UnitAddress address, uint32_t number, std::shared_ptr<ObserverSlot> observer);
    // Stops the queue thread, fails what is still queued (SRB_STATUS_ABORTED) and deletes the
    // PDO.
    ~LogicalUnit();
    LogicalUnit(const LogicalUnit&) = delete;
    LogicalUnit& operator=(const LogicalUnit&) = delete;

    PDEVICE_OBJECT pdo() const { return pdo_; }
    const UnitAddress& address() const { return address_; }
    const InquiryIdentity& identity() const { return identity_; }
    const AdapterLimits& limits() const { return limits_; }

    // IRP_MJ_SCSI: executes, queues or answers the SRB; returns the dispatch status.
    NTSTATUS dispatchSrb(PIRP irp, SCSI_REQUEST_BLOCK& srb);

    bool present() const;
    void markGone();
    bool claimed() const;
    void setClaimed(bool claimed);
    bool queueFrozen() const;

private:
    LogicalUnit(const AdapterLimits& limits, std::shared_ptr<ScsiTarget> target,
                UnitAddress address, std::shared_ptr<ObserverSlot> observer);
    void serveQueue();
    // Runs the SRB on this thread and completes it; `lock` is held on entry and on return,
    // not meanwhile. The unit counts as busy until the completion is done.
    NTSTATUS runAndComplete(PIRP irp, std::unique_lock<std::mutex>& lock);
    // Tells the bus's observer, if any, how the command ended; before its completion.
    void tellObserver(const SCSI_REQUEST_BLOCK& srb, const ScsiOutcome& outcome) const;
    void releaseQueue();
    void stopQueue();

    const AdapterLimits limits_;
    const std::shared_ptr<ScsiTarget> target_;
    const UnitAddress address_;
    const InquiryIdentity identity_; // read from the target once, before the PDO exists
    const std::shared_ptr<ObserverSlot> observer_;
    PDEVICE_OBJECT pdo_ = nullptr; // set once by create()

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    std::deque<PIRP> queue_; // SRBs waiting for the queue thread, in arrival order
    bool busy_ = false;      // a command runs (on the queue thread or a sender's)
    bool frozen_ = false;
    bool stopping_ = false;
    bool present_ = true;
    bool claimed_ = false;

    std::thread worker_; // the queue thread; started last, joined by stopQueue()
};

// Runs one EXECUTE_SCSI SRB on the target and fills in its outcome (SrbStatus, ScsiStatus,
// sense, DataTransferLength). Does not freeze anything. Returns the target's own outcome (a
// unit that is gone gives a selection time-out).
ScsiOutcome ExecuteScsiSrb(ScsiTarget& target, bool present, SCSI_REQUEST_BLOCK& srb);

// IRP_MJ_DEVICE_CONTROL of a unit's PDO.
NTSTATUS AnswerDeviceControl(const LogicalUnit& unit, PIRP irp);

} // namespace scsiport::detail
