// Kernel priorities on the host's scheduler.
#pragma once

#include "nt/types.h"

namespace nt {

// Runs the calling host thread at a kernel priority, as KeSetPriorityThread does for a kernel
// thread that sets its own: for the platform's own threads too, such as a port's queue thread,
// which stands for work the kernel does above every thread.
void ApplyHostPriority(KPRIORITY priority);

} // namespace nt
