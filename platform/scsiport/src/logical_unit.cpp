// A logical unit's PDO and its command queue.
#include "logical_unit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "nt/host_priority.h"
#include "nt/system.h"

namespace scsiport::detail {

namespace {

// The identity as the unit's standard inquiry data carries it: vendor, product and revision
// cut to their 8, 16 and 4 characters, so descriptors, hardware IDs and names agree with
// what INQUIRY reports.
InquiryIdentity InquiryFields(InquiryIdentity identity) {
    identity.vendor = identity.vendor.substr(0, 8);
    identity.product = identity.product.substr(0, 16);
    identity.revision = identity.revision.substr(0, 4);
    return identity;
}

NTSTATUS IoStatusFor(const SCSI_REQUEST_BLOCK& srb) {
    return SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS
                                                           : STATUS_IO_DEVICE_ERROR;
}

void CompleteSrb(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The adapter's limits, narrowed to what the unit itself takes in one command.
AdapterLimits UnitLimits(const AdapterLimits& adapter, const ScsiTarget& target) {
    AdapterLimits limits = adapter;
    const uint32_t unitMaximum = target.maximumTransferLength();
    if (unitMaximum != 0 && unitMaximum < limits.maximumTransferLength)
        limits.maximumTransferLength = unitMaximum;
    return limits;
}

} // namespace

void AbortSrbIrp(PIRP irp) {
    SCSI_REQUEST_BLOCK& srb = *IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    srb.SrbStatus = SRB_STATUS_ABORTED;
    srb.DataTransferLength = 0;
    CompleteSrb(irp, STATUS_IO_DEVICE_ERROR, 0);
}

void ObserverSlot::set(std::shared_ptr<CommandObserver> observer) {
    std::lock_guard lock(setMutex_);
    current_.store(observer.get(), std::memory_order_release);
    if (observer)
        kept_.push_back(std::move(observer));
}

LogicalUnit& UnitOf(PDEVICE_OBJECT pdo) {
    return *static_cast<PdoExtension*>(pdo->DeviceExtension)->unit;
}

LogicalUnit::LogicalUnit(const AdapterLimits& limits, std::shared_ptr<ScsiTarget> target,
                         UnitAddress address, std::shared_ptr<ObserverSlot> observer)
    : limits_(UnitLimits(limits, *target)), target_(std::move(target)), address_(address),
      identity_(InquiryFields(target_->identity())), observer_(std::move(observer)) {}

std::unique_ptr<LogicalUnit> LogicalUnit::create(PDRIVER_OBJECT driver, const AdapterLimits& limits,
                                                 std::shared_ptr<ScsiTarget> target,
                                                 UnitAddress address, uint32_t number,
                                                 std::shared_ptr<ObserverSlot> observer) {
    std::unique_ptr<LogicalUnit> unit(
        new LogicalUnit(limits, std::move(target), address, std::move(observer)));

    std::u16string name = nt::ToUtf16("\\Device\\Scsi\\Port" + std::to_string(address.port) +
                                      "Unit" + std::to_string(number));
    UNICODE_STRING deviceName{USHORT(name.size() * sizeof(char16_t)),
                              USHORT(name.size() * sizeof(char16_t)), name.data()};
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(PdoExtension), &deviceName,
                                   FILE_DEVICE_MASS_STORAGE, 0, FALSE, &pdo)))
        return nullptr;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->unit = unit.get();
    pdo->StackSize = 1;
    pdo->AlignmentRequirement = limits.alignmentMask;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    unit->pdo_ = pdo;
    unit->worker_ = std::thread([raw = unit.get()] { raw->serveQueue(); });
    unit->timer_ = std::thread([raw = unit.get()] { raw->watchTimeOuts(); });
    return unit;
}

LogicalUnit::~LogicalUnit() {
    stopQueue();
    if (!pdo_)
        return;
    if (IoGetAttachedDevice(pdo_) != pdo_)
        nt::System::current().reportViolation(
            "SCSI port: a unit's PDO is deleted while a device stack is still attached");
    IoDeleteDevice(pdo_);
}

NTSTATUS LogicalUnit::dispatchSrb(PIRP irp, SCSI_REQUEST_BLOCK& srb) {
    switch (srb.Function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            AbortSrbIrp(irp);
            return STATUS_IO_DEVICE_ERROR;
        }
        if (srb.DataTransferLength > limits_.maximumTransferLength) {
            // More than the adapter moves in one command never reaches the target, whoever
            // sent it; the queue is not frozen, since the unit saw nothing.
            lock.unlock();
            srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
            srb.DataTransferLength = 0;
            CompleteSrb(irp, STATUS_INVALID_PARAMETER, 0);
            return STATUS_INVALID_PARAMETER;
        }
        srb.SrbStatus = SRB_STATUS_PENDING;
        if (limits_.startOnSenderThread && !busy_ && !frozen_ && queue_.empty() &&
            KeGetCurrentIrql() == PASSIVE_LEVEL) {
            return runAndComplete(irp, lock);
        }
        // Marked before it is queued: the queue thread may complete it at once.
        IoMarkIrpPending(irp);
        queue_.push_back(irp);
        wake_.notify_all();
        return STATUS_PENDING;
    }
    case SRB_FUNCTION_RELEASE_QUEUE:
        // Served at once: the queue it releases is exactly what it must not wait behind.
        releaseQueue();
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        CompleteSrb(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    case SRB_FUNCTION_CLAIM_DEVICE: {
        bool wasClaimed;
        {
            std::lock_guard lock(mutex_);
            wasClaimed = claimed_;
            claimed_ = true;
        }
        if (wasClaimed) {
            srb.SrbStatus = SRB_STATUS_BUSY;
            CompleteSrb(irp, STATUS_DEVICE_BUSY, 0);
            return STATUS_DEVICE_BUSY;
        }
        srb.DataBuffer = pdo_;
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        CompleteSrb(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    case SRB_FUNCTION_RELEASE_DEVICE:
        setClaimed(false);
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        CompleteSrb(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    default:
        srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
        CompleteSrb(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void LogicalUnit::serveQueue() {
    // The queue thread does what an adapter's StartIo and completion do above every thread: a
    // command of a real-time writer that had to queue must not wait for an ordinary thread's
    // turn on the processor.
    nt::ApplyHostPriority(HIGH_PRIORITY);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (!busy_ && !frozen_ && !queue_.empty()); });
        if (stopping_)
            return;
        PIRP irp = queue_.front();
        queue_.pop_front();
        (void)runAndComplete(irp, lock);
    }
}

NTSTATUS LogicalUnit::runAndComplete(PIRP irp, std::unique_lock<std::mutex>& lock) {
    SCSI_REQUEST_BLOCK& srb = *IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    busy_ = true;
    const bool present = present_;
    startTimerLocked(srb.TimeOutValue);
    lock.unlock();

    const ScsiOutcome outcome = ExecuteScsiSrb(*target_, present, srb, &abort_);
    // A command the port aborted ended as such only when the target gave it up; one the target
    // had finished meanwhile (or a transport that bounds its commands itself) keeps its outcome.
    if (outcome.failure == TransportFailure::Aborted) {
        lock.lock();
        const AbortReason aborted = abortReason_;
        lock.unlock();
        if (aborted != AbortReason::None)
            endAbortedCommand(srb, aborted);
    }
    tellObserver(srb, outcome);

    lock.lock();
    // Frozen before the completion, so that whoever learns of the failure finds the queue
    // already held and releases it.
    if (SRB_STATUS(srb.SrbStatus) != SRB_STATUS_SUCCESS &&
        !(srb.SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE)) {
        frozen_ = true;
        srb.SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
    }
    lock.unlock();
    const NTSTATUS status = IoStatusFor(srb);
    CompleteSrb(irp, status, srb.DataTransferLength);
    lock.lock();
    // Completed: the next command may start, and a stop may end. Nobody else waits on the
    // unit otherwise, and a wake-up of the idle queue thread per command is a system call and
    // a context switch for every WRITE of a recording.
    busy_ = false;
    if (stopping_ || (!frozen_ && !queue_.empty()))
        wake_.notify_all();
    return status;
}

void LogicalUnit::tellObserver(const SCSI_REQUEST_BLOCK& srb, const ScsiOutcome& outcome) const {
    CommandObserver* const observer = observer_->get();
    if (!observer)
        return;
    CompletedCommand command;
    command.unit = pdo_;
    command.cdb = std::span<const uint8_t>(srb.Cdb, std::min<size_t>(srb.CdbLength, 16));
    command.srbStatus = SRB_STATUS(srb.SrbStatus);
    command.scsiStatus = srb.ScsiStatus;
    if (outcome.failure == TransportFailure::None && outcome.senseValid &&
        outcome.status == SCSISTAT_CHECK_CONDITION)
        command.sense = outcome.sense;
    command.bytesMoved = srb.DataTransferLength;
    observer->completed(command);
}

void LogicalUnit::releaseQueue() {
    std::lock_guard lock(mutex_);
    frozen_ = false;
    wake_.notify_all();
}

void LogicalUnit::stopQueue() {
    std::deque<PIRP> leftover;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (busy_ && abortReason_ == AbortReason::None)
            abortLocked(AbortReason::Stopping);
        wake_.notify_all();
    }
    if (worker_.joinable())
        worker_.join();
    {
        // A command running on a sender's thread completes on it; the unit waits for it.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !busy_; });
        leftover.swap(queue_);
        timerStopping_ = true;
        timerWake_.notify_all();
    }
    if (timer_.joinable())
        timer_.join();
    for (PIRP irp : leftover)
        AbortSrbIrp(irp);
}

bool LogicalUnit::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

void LogicalUnit::markGone() {
    std::lock_guard lock(mutex_);
    present_ = false;
}

bool LogicalUnit::claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

void LogicalUnit::setClaimed(bool claimed) {
    std::lock_guard lock(mutex_);
    claimed_ = claimed;
}

bool LogicalUnit::queueFrozen() const {
    std::lock_guard lock(mutex_);
    return frozen_;
}

} // namespace scsiport::detail
