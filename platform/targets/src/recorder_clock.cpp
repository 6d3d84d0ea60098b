/*
 * Two sources of device time: one scales the steady clock, the other is a counter that sleepFor()
 * advances without waiting.
 */
#include "targets/recorder_clock.h"

#include <thread>

namespace targets {

// Scale is real time per device time: at 0.1 a 10 s sleep takes 1 s. Zero or less becomes 1, as
// now() divides by it.
SteadyRecorderClock::SteadyRecorderClock(double scale)
    : scale_(scale > 0 ? scale : 1.0), start_(std::chrono::steady_clock::now()) {}

DeviceDuration SteadyRecorderClock::now() const {
    const auto real = std::chrono::steady_clock::now() - start_;
    return DeviceDuration(int64_t(double(DeviceDuration(real).count()) / scale_));
}

void SteadyRecorderClock::sleepFor(DeviceDuration duration) {
    if (duration.count() > 0)
        std::this_thread::sleep_for(DeviceDuration(int64_t(double(duration.count()) * scale_)));
}

DeviceDuration VirtualRecorderClock::now() const {
    return DeviceDuration(nanoseconds_.load());
}

void VirtualRecorderClock::sleepFor(DeviceDuration duration) {
    if (duration.count() > 0)
        nanoseconds_.fetch_add(duration.count());
}

} // namespace targets
