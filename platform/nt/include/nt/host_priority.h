// Kernel priorities on the host's scheduler.
#pragma once

#include <string>

#include "nt/types.h"

namespace nt {

// A thread's priority until it sets one.
inline constexpr KPRIORITY kDefaultPriority = 8;
// The real-time kernel priorities (16 to 31) take the host's round-robin real-time class at 1
// to this one.
inline constexpr int kHighestHostRealTimePriority = 16;

// Runs the calling host thread at a kernel priority, as KeSetPriorityThread does for a kernel
// thread that sets its own: for the platform's own threads too, such as a port's queue thread,
// which stands for work the kernel does above every thread.
void ApplyHostPriority(KPRIORITY priority);

// Why threads of this process may not run in the host's real-time class at every priority the
// platform gives them ("RLIMIT_RTPRIO is 0 of the 16 needed, and there is no CAP_SYS_NICE"),
// or "" when they may. Asked of a thread of its own: the caller's scheduling stays as it is.
std::string RealTimeRefusal();

} // namespace nt
