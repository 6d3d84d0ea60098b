#include "drive_buffer.h"

#include <algorithm>

namespace targets::detail {

DeviceDuration DriveBuffer::timeToDrain(uint64_t bytes) const {
    if (speed_ == 0 || bytes == 0)
        return DeviceDuration(0);
    // Rounded up, so that after waiting this long the bytes have surely drained.
    const unsigned __int128 ns = (unsigned __int128)bytes * 1'000'000'000u + speed_ - 1;
    return DeviceDuration(int64_t(ns / speed_));
}

bool DriveBuffer::update(DeviceDuration now) {
    if (now <= updated_)
        return false;
    const DeviceDuration elapsed = now - updated_;
    updated_ = now;
    if (speed_ == 0) {
        level_ = 0;
        return false;
    }
    if (!writing_)
        return false; // filling up before the drive starts writing
    const bool ranDry = streaming_ && elapsed > timeToDrain(level_);
    const unsigned __int128 drained =
        (unsigned __int128)uint64_t(elapsed.count()) * speed_ / 1'000'000'000u;
    level_ = drained >= level_ ? 0 : level_ - uint64_t(drained);
    if (level_ == 0)
        writing_ = false; // nothing left to write: the drive waits until it is full again
    return ranDry;
}

DeviceDuration DriveBuffer::makeRoom(uint32_t bytes) {
    const uint64_t room = size_ - std::min<uint64_t>(size_, level_);
    if (bytes <= room || level_ == 0)
        return DeviceDuration(0);
    writing_ = true;
    if (bytes >= size_)
        return timeToDrain(level_);
    // A full drive takes data again once an eighth of its buffer is free (it reconnects at its
    // buffer-empty ratio), not a WRITE at a time: the host's next WRITEs then go on at once.
    const uint64_t wanted = std::max<uint64_t>(bytes, size_ / kResumeFraction);
    return timeToDrain(wanted - room);
}

DeviceDuration DriveBuffer::timeUntilEmpty() const {
    return writing_ ? timeToDrain(level_) : DeviceDuration(0);
}

void DriveBuffer::fill(uint32_t bytes) {
    if (speed_ != 0) {
        level_ += bytes;
        // Full: another WRITE of this size would not fit.
        if (level_ + bytes > size_)
            writing_ = true;
    }
    streaming_ = true;
}

void DriveBuffer::discard() {
    level_ = 0;
    streaming_ = false;
    writing_ = false;
}

} // namespace targets::detail
