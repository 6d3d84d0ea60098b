// One logical unit of a bus: its physical device object, its target, the command queue that
// its own thread serves, and the timer that aborts a command past its time-out. Internal to
// the SCSI port.
#pragma once

#include <atomic>
#include <chrono>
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
    // Creates the PDO \Device\Scsi\Port<port>Unit<number> and starts the queue and timer
    // threads. NULL when the device object cannot be created.
    [[nodiscard]] static std::unique_ptr<LogicalUnit>
    create(PDRIVER_OBJECT driver, const AdapterLimits& limits, std::shared_ptr<ScsiTarget> target,
           UnitAddress address, uint32_t number, std::shared_ptr<ObserverSlot> observer);
    // Aborts the command that runs, stops the threads, fails what is still queued
    // (SRB_STATUS_ABORTED) and deletes the PDO.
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
    // The host stops: the command that runs is aborted and what is queued now completes with
    // SRB_STATUS_ABORTED. Later commands run as ever.
    void abortCommands();

private:
    // Why the port aborted the command that runs.
    enum class AbortReason { None, TimedOut, Stopping };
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
    // The command that starts now gets its deadline; mutex_ held.
    void startTimerLocked(ULONG timeOutValue);
    // The timer thread: aborts the command that runs once its deadline has passed.
    void watchTimeOuts();
    // Tells the target to give up the command that runs; mutex_ held, a command running.
    void abortLocked(AbortReason reason);
    // After the target gave up a command the port aborted: the unit is reset and the SRB says
    // why it ended.
    void endAbortedCommand(SCSI_REQUEST_BLOCK& srb, AbortReason reason);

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
    // The command that runs (while busy_): its number, the steady time its time-out ends and
    // whether the port aborted it.
    uint64_t command_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
    AbortReason abortReason_ = AbortReason::None;
    // The deadline the timer thread sleeps until (max: it waits for a command); a command that
    // must end sooner wakes it.
    std::chrono::steady_clock::time_point timerWaitsUntil_ =
        std::chrono::steady_clock::time_point::max();
    bool timerStopping_ = false;
    std::condition_variable timerWake_;
    // Raised with mutex_ held; has its own lock, so a target waits on it without mutex_.
    CommandAbort abort_;

    std::thread worker_; // the queue thread; started last, joined by stopQueue()
    std::thread timer_;  // the timer thread; started with the queue thread, joined by stopQueue()
};

// Runs one EXECUTE_SCSI SRB on the target and fills in its outcome (SrbStatus, ScsiStatus,
// sense, DataTransferLength); `abort` goes to the target with the command. Does not freeze
// anything. Returns the target's own outcome (a unit that is gone gives a selection time-out).
ScsiOutcome ExecuteScsiSrb(ScsiTarget& target, bool present, SCSI_REQUEST_BLOCK& srb,
                           const CommandAbort* abort);

// How long a command may run on a unit, in steady time: the SRB's time-out (or, for 0, the
// port's default) under the platform's time scale.
std::chrono::nanoseconds CommandTimeOut(ULONG timeOutValue);

// Completes an SRB's request that will never run with SRB_STATUS_ABORTED.
void AbortSrbIrp(PIRP irp);

// IRP_MJ_DEVICE_CONTROL of a unit's PDO.
NTSTATUS AnswerDeviceControl(const LogicalUnit& unit, PIRP irp);

} // namespace scsiport::detail
