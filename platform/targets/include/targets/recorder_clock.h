// The clock the emulated recorder's drive buffer runs on. Device time is what the buffer
// model measures (bytes drain at the write speed per device second). The steady clock maps
// device time onto real time through a scale, so a host can run a slow drive quickly; the
// virtual clock never waits at all: sleeping advances it, so tests of the buffer model are
// exact and instant. A sleep inside a command ends early when the port aborts the command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "scsiport/command_abort.h"

namespace targets {

using DeviceDuration = std::chrono::nanoseconds;

class RecorderClock {
public:
    virtual ~RecorderClock() = default;
    // Device time since an arbitrary fixed point; never goes backwards.
    virtual DeviceDuration now() const = 0;
    // Lets `duration` of device time pass, or less when `abort` (may be null) is raised before
    // or meanwhile; false then.
    [[nodiscard]] virtual bool sleepFor(DeviceDuration duration,
                                        const scsiport::CommandAbort* abort) = 0;
};

// Real steady time; one device second lasts `scale` real seconds.
class SteadyRecorderClock final : public RecorderClock {
public:
    explicit SteadyRecorderClock(double scale = 1.0);
    DeviceDuration now() const override;
    bool sleepFor(DeviceDuration duration, const scsiport::CommandAbort* abort) override;

private:
    const double scale_;
    const std::chrono::steady_clock::time_point start_;
};

// Time that moves only when told (advance) or slept through (sleepFor). Thread-safe.
class VirtualRecorderClock final : public RecorderClock {
public:
    DeviceDuration now() const override;
    // An abort raised before the sleep ends it at once; none can come during it.
    bool sleepFor(DeviceDuration duration, const scsiport::CommandAbort* abort) override;
    void advance(DeviceDuration duration) { (void)sleepFor(duration, nullptr); }

private:
    std::atomic<int64_t> nanoseconds_{0}; // atomic: read and advanced from any thread
};

} // namespace targets
