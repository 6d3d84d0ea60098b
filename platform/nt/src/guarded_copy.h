// A memory copy that survives a bad address: a page fault on either side of the copy ends it
// with a failure instead of killing the process. It lets the own address space be reached
// without a system call per copy; a fault anywhere else is passed on to whoever handled the
// signal before, as if this were not there.
#pragma once

#include <cstddef>

namespace nt {

// True when this build has a guarded copy; otherwise GuardedCopy must not be called.
bool GuardedCopyAvailable();

// Copies length bytes; false when a fault stopped it (some bytes may have been copied).
bool GuardedCopy(void* destination, const void* source, size_t length);

} // namespace nt
