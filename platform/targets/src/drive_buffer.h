// The drive's write buffer: data written by the host waits there and drains onto the disc at
// the write speed. While the host is streaming a track, a buffer that runs empty before the
// next data arrives is an underrun. Pure model, no locking: the recorder guards it.
#pragma once

#include <cstdint>

#include "targets/recorder_clock.h"

namespace targets::detail {

class DriveBuffer {
public:
    DriveBuffer(uint32_t size, uint64_t speedBytesPerSecond, DeviceDuration now)
        : size_(size), speed_(speedBytesPerSecond), updated_(now) {}

    // Brings the fill level up to `now`. True when the buffer ran empty while streaming (an
    // underrun); streaming continues, the caller decides what the underrun means.
    bool update(DeviceDuration now);
    // Device time until `bytes` fit (a write larger than the buffer waits for it to empty).
    DeviceDuration timeUntilRoom(uint32_t bytes) const;
    DeviceDuration timeUntilEmpty() const;
    // Host data arrived: the host streams from now on.
    void fill(uint32_t bytes);
    // The host stopped streaming on purpose (flush, close, eject): emptying is no underrun.
    void stopStreaming() { streaming_ = false; }
    // Drops what is buffered (medium gone).
    void discard();
    void setSpeed(uint64_t bytesPerSecond) { speed_ = bytesPerSecond; }

    uint64_t speed() const { return speed_; }
    uint32_t size() const { return size_; }
    uint32_t level() const { return uint32_t(level_); }
    bool streaming() const { return streaming_; }

private:
    DeviceDuration timeToDrain(uint64_t bytes) const;

    uint32_t size_;
    uint64_t speed_; // 0: drains at once
    uint64_t level_ = 0;
    bool streaming_ = false;
    DeviceDuration updated_;
};

} // namespace targets::detail
