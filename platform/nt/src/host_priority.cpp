// Kernel priorities as the host's scheduler has them: nice values, and the round-robin
// real-time class for the real-time range where the process may use it.
#include "nt/host_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "nt/ke.h"
#include "nt/system.h"

namespace nt {
namespace {

constexpr int kCapSysNice = 23; // its bit in the capability sets of /proc/self/status

// The host's nice value for a kernel priority: 8, the default, is 0; 31 is -20; 0 is 19.
int NiceOf(KPRIORITY priority) {
    if (priority >= kDefaultPriority)
        return -int((priority - kDefaultPriority) * 20 / (HIGH_PRIORITY - kDefaultPriority));
    return int((kDefaultPriority - priority) * 19 / kDefaultPriority);
}

bool HasEffectiveCapability(int capability) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1;
    return false;
}

} // namespace

// With the system's real-time priorities on, the real-time range (16 to 31) takes the host's
// round-robin real-time class at 1 to 16 where the process may (CAP_SYS_NICE or
// RLIMIT_RTPRIO): nice values only weigh threads against others of the same scheduling group,
// and a writer feeding a drive buffer must not wait behind another session's work. Everything
// else, and a host that refuses, gets the nice value as far as it is allowed.
void ApplyHostPriority(KPRIORITY priority) {
    sched_param param{};
    bool realTime = false;
    if (priority >= LOW_REALTIME_PRIORITY && System::exists() &&
        System::current().realTimePriorities()) {
        param.sched_priority = 1 + int(priority - LOW_REALTIME_PRIORITY);
        realTime = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    }
    if (!realTime) {
        param.sched_priority = 0;
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    (void)setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), NiceOf(priority));
}

std::string RealTimeRefusal() {
    int refused = 0;
    std::thread probe([&refused] {
        sched_param param{};
        param.sched_priority = kHighestHostRealTimePriority;
        refused = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    });
    probe.join();
    if (refused == 0)
        return "";
    rlimit limit{};
    (void)getrlimit(RLIMIT_RTPRIO, &limit);
    const bool capability = HasEffectiveCapability(kCapSysNice);
    if (capability || limit.rlim_cur >= rlim_t(kHighestHostRealTimePriority))
        // Allowed as far as the process goes: the kernel refused for a reason of its own (a
        // control group without real-time time, a sandbox).
        return std::string("the kernel refused the real-time class: ") + std::strerror(refused);
    return "RLIMIT_RTPRIO is " + std::to_string(limit.rlim_cur) + " of the " +
           std::to_string(kHighestHostRealTimePriority) + " needed, and there is no CAP_SYS_NICE";
}

} // namespace nt
