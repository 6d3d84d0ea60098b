#include "scsiport/command_abort.h"

#include <algorithm>

namespace scsiport {

bool CommandAbort::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

bool CommandAbort::waitFor(std::chrono::nanoseconds real) const {
    // A century is as good as for ever, and its deadline still fits the steady clock.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::min(real, kLongest), [this] { return raised_; });
}

void CommandAbort::raise() {
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    changed_.notify_all();
}

void CommandAbort::clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
}

} // namespace scsiport
