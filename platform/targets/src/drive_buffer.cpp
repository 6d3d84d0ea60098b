#include "drive_buffer.h"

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
    const bool ranDry = streaming_ && elapsed > timeToDrain(level_);
    const unsigned __int128 drained =
        (unsigned __int128)uint64_t(elapsed.count()) * speed_ / 1'000'000'000u;
    level_ = drained >= level_ ? 0 : level_ - uint64_t(drained);
    return ranDry;
}

DeviceDuration DriveBuffer::timeUntilRoom(uint32_t bytes) const {
    if (bytes >= size_)
        return timeToDrain(level_);
    const uint64_t room = size_ - level_;
    return bytes <= room ? DeviceDuration(0) : timeToDrain(bytes - room);
}

DeviceDuration DriveBuffer::timeUntilEmpty() const {
    return timeToDrain(level_);
}

void DriveBuffer::fill(uint32_t bytes) {
    if (speed_ != 0)
        level_ += bytes;
    streaming_ = true;
}

void DriveBuffer::discard() {
    level_ = 0;
    streaming_ = false;
}

} // namespace targets::detail
