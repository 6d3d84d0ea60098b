// The drive's write buffer: data written by the host waits there and drains onto the disc at
// the write speed. As a drive does, writing starts once the buffer is full (it cannot take
// another WRITE of the size just taken) or the host ends its stream, and pauses whenever the
// buffer has run empty, until it is full again. While the host is streaming a track, a buffer
// that runs empty while writing is an underrun. Pure model, no locking: the recorder guards
// it.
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
    // Device time until a WRITE of `bytes` is taken: none while it fits; otherwise until it
    // and at least an eighth of the buffer are free (a write larger than the buffer waits for
    // it to empty). A WRITE that does not fit finds the buffer as full as it gets: writing
    // starts.
    DeviceDuration makeRoom(uint32_t bytes);
    static constexpr uint32_t kResumeFraction = 8;
    DeviceDuration timeUntilEmpty() const;
    // Host data arrived: the host streams from now on.
    void fill(uint32_t bytes);
    // The host stopped streaming on purpose (flush, close, eject): what is buffered is written,
    // and emptying is no underrun.
    void stopStreaming() {
        streaming_ = false;
        writing_ = level_ > 0;
    }
    // Drops what is buffered (medium gone).
    void discard();
    void setSpeed(uint64_t bytesPerSecond) { speed_ = bytesPerSecond; }

    uint64_t speed() const { return speed_; }
    uint32_t size() const { return size_; }
    uint32_t level() const { return uint32_t(level_); }
    bool streaming() const { return streaming_; }
    bool writing() const { return writing_; }

private:
    DeviceDuration timeToDrain(uint64_t bytes) const;

    uint32_t size_;
    uint64_t speed_; // 0: drains at once
    uint64_t level_ = 0;
    bool streaming_ = false;
    bool writing_ = false; // the buffer drains onto the disc
    DeviceDuration updated_;
};

} // namespace targets::detail
