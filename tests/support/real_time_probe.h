// Whether this process may put a thread in the host's real-time class (CAP_SYS_NICE or
// RLIMIT_RTPRIO), asked of a thread of its own so the caller's scheduling stays as it is.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace kilnar_test {

inline bool RealTimePermitted() {
    bool permitted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    });
    probe.join();
    return permitted;
}

} // namespace kilnar_test
