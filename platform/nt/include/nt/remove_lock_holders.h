// The verifier's book of remove-lock holders: a device's remove lock (kept by the class
// library) notes each acquire with its tag, file and line and each release by tag, so that a
// release of a tag that holds nothing, a count that reaches zero while holders remain, an
// acquire after the removal (outside the class library's own dispatch, which takes the lock to
// turn late requests away) and a removal that waits too long can name who holds the lock.
// The book lives with the device object.
#pragma once

#include <string>

#include "nt/types.h"

namespace nt {

// An acquire that took the count; `removed`: the device's removal had already completed.
void RemoveLockAcquired(PDEVICE_OBJECT device, PVOID tag, PCSTR file, ULONG line, bool removed);
// A release by `tag` that left the count at `countAfter`.
void RemoveLockReleased(PDEVICE_OBJECT device, PVOID tag, LONG countAfter);
// The holders, as "tag <address> at <file>:<line>" separated by "; " ("none" when there are none).
std::string RemoveLockHolders(PDEVICE_OBJECT device);

} // namespace nt
