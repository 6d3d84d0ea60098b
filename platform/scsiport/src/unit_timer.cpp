// A unit's command timer: the command that runs is aborted once its SRB's time-out has passed,
// the unit is reset, and the SRB completes with SRB_STATUS_TIMEOUT, as a port driver does for a
// command its unit never finishes. The host's stop aborts commands the same way.
#include <algorithm>

#include "logical_unit.h"
#include "nt/system.h"

namespace scsiport::detail {

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

std::chrono::nanoseconds CommandTimeOut(ULONG timeOutValue) {
    const double seconds = timeOutValue != 0 ? double(timeOutValue) : double(kDefaultTimeOutValue);
    const double scale = nt::System::exists() ? nt::System::current().timeScale() : 1.0;
    // A century is as good as for ever, and the deadline still fits the steady clock.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600 * 1e9;
    return std::chrono::nanoseconds(int64_t(std::min(seconds * scale * 1e9, kLongest)));
}

void LogicalUnit::startTimerLocked(ULONG timeOutValue) {
    ++command_;
    abortReason_ = AbortReason::None;
    abort_.clear();
    deadline_ = Clock::now() + CommandTimeOut(timeOutValue);
    // Commands of one time-out follow each other with later deadlines: the timer, asleep until
    // an earlier one, looks at the command that runs when it wakes. Only a sooner deadline (or
    // a timer waiting for any command at all) needs a wake-up, not every command.
    if (deadline_ < timerWaitsUntil_)
        timerWake_.notify_one();
}

void LogicalUnit::watchTimeOuts() {
    std::unique_lock lock(mutex_);
    while (!timerStopping_) {
        if (!busy_ || abortReason_ != AbortReason::None) {
            timerWaitsUntil_ = Clock::time_point::max();
            timerWake_.wait(lock);
            continue;
        }
        if (Clock::now() >= deadline_) {
            abortLocked(AbortReason::TimedOut);
            continue;
        }
        timerWaitsUntil_ = deadline_;
        (void)timerWake_.wait_until(lock, deadline_);
    }
}

void LogicalUnit::abortLocked(AbortReason reason) {
    abortReason_ = reason;
    abort_.raise();
}

void LogicalUnit::endAbortedCommand(SCSI_REQUEST_BLOCK& srb, AbortReason reason) {
    // What the unit made of a command cut short is unknown: it is reset before the next
    // command reaches it (that one then hears of the reset). Only this unit: the others on
    // the bus are other users' drives.
    target_->reset();
    const bool timedOut = reason == AbortReason::TimedOut;
    srb.SrbStatus = timedOut ? SRB_STATUS_TIMEOUT : SRB_STATUS_ABORTED;
    srb.DataTransferLength = 0;
    const UnitAddress& a = address_;
    if (timedOut)
        DbgPrint("SCSIPORT: unit %u/%u/%u/%u: command %02X timed out after %u s: aborted, unit "
                 "reset\n",
                 unsigned(a.port), unsigned(a.path), unsigned(a.target), unsigned(a.lun),
                 unsigned(srb.Cdb[0]),
                 unsigned(srb.TimeOutValue != 0 ? srb.TimeOutValue : kDefaultTimeOutValue));
    else
        DbgPrint("SCSIPORT: unit %u/%u/%u/%u: command %02X aborted, the host stops: unit reset\n",
                 unsigned(a.port), unsigned(a.path), unsigned(a.target), unsigned(a.lun),
                 unsigned(srb.Cdb[0]));
}

void LogicalUnit::abortCommands() {
    std::deque<PIRP> queued;
    {
        std::lock_guard lock(mutex_);
        if (busy_ && abortReason_ == AbortReason::None)
            abortLocked(AbortReason::Stopping);
        queued.swap(queue_);
    }
    for (PIRP irp : queued)
        AbortSrbIrp(irp);
}

} // namespace scsiport::detail
