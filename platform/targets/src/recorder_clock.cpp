/*
 * Keeps device time in two ways: one clock maps it to real time through a scale, the other adds
 * each sleep to a counter without waiting.
 */
#include "targets/recorder_clock.h"

#include <algorithm>
#include <thread>

namespace targets {

SteadyRecorderClock::SteadyRecorderClock(double scale)
    : scale_(scale > 0 ? scale : 1.0), start_(std::chrono::steady_clock::now()) {}

DeviceDuration SteadyRecorderClock::now() const {
    const auto real = std::chrono::steady_clock::now() - start_;
    // Inverts sleepFor's scaling: at 0.1, a 10 s device sleep lasts 1 s and reads back as 10 s.
    return DeviceDuration(int64_t(double(DeviceDuration(real).count()) / scale_));
}

bool SteadyRecorderClock::sleepFor(DeviceDuration duration, const scsiport::CommandAbort* abort) {
    // Clamped: a sleep of centuries under a large scale is still one that does not end.
    const double scaled = std::min(double(std::max<int64_t>(duration.count(), 0)) * scale_, 9e18);
    const DeviceDuration real{int64_t(scaled)};
    if (abort != nullptr)
        return !abort->waitFor(real);
    if (real.count() > 0)
        std::this_thread::sleep_for(real);
    return true;
}

DeviceDuration VirtualRecorderClock::now() const {
    return DeviceDuration(nanoseconds_.load());
}

bool VirtualRecorderClock::sleepFor(DeviceDuration duration, const scsiport::CommandAbort* abort) {
    // An aborted sleep leaves the time unmoved.
    if (abort != nullptr && abort->raised())
        return false;
    if (duration.count() > 0)
        nanoseconds_.fetch_add(duration.count());
    return true;
}

} // namespace targets
