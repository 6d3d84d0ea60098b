// Ctrl-C (SIGINT) and SIGTERM for the whole process. Both are blocked in every thread and read
// by one thread of their own, so a command that follows a stream can end it cleanly (cancel
// the stream, shut an embedded host down) instead of dying in the middle.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace kilnar_cli {

class Interrupts {
public:
    // Must be made before any other thread, so that every later thread inherits the mask.
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // From now on the first interrupt requests a stop on the returned token instead of ending
    // the process; a second one ends it as the signal would.
    [[nodiscard]] std::stop_token catchInterrupts();
    // The signal that requested the stop (SIGINT, SIGTERM); 0 while none has.
    [[nodiscard]] int caught() const { return caught_; }

private:
    void wait();

    int signalFd_ = -1;
    int wakeFd_ = -1; // written by the destructor to end the thread
    std::atomic<bool> catching_ = false;
    std::atomic<int> caught_ = 0;
    std::stop_source stop_;
    std::thread thread_;
};

} // namespace kilnar_cli
