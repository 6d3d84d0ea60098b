// The port's word to a target that the command it runs is to end now: its time-out has passed,
// or the host stops. A target that waits inside a command (a drive's buffer draining, a delay)
// waits through waitFor, which returns as soon as the word is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace scsiport {

class CommandAbort {
public:
    CommandAbort() = default;
    CommandAbort(const CommandAbort&) = delete;
    CommandAbort& operator=(const CommandAbort&) = delete;

    [[nodiscard]] bool raised() const;
    // Waits `real` (steady time) or until raised, whichever comes first; true when raised.
    [[nodiscard]] bool waitFor(std::chrono::nanoseconds real) const;

    // The port's side: raise() ends the command; clear() readies the word for the next one.
    void raise();
    void clear();

private:
    mutable std::mutex mutex_; // guards raised_
    mutable std::condition_variable changed_;
    bool raised_ = false;
};

} // namespace scsiport
