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
// A release by `tag`: drops `ioCount` (the lock's count) and notes the release in the same hold
// of the book, so that two releases at once cannot show a count of zero beside a holder whose
// release has dropped the count but is not noted yet. Returns the count after the release (below
// zero for a lock released more often than taken, which the caller reports).
LONG RemoveLockRelease(PDEVICE_OBJECT device, PVOID tag, LONG& ioCount);
// The holders, as "tag <address> at <file>:<line>" separated by "; " ("none" when there are none).
std::string RemoveLockHolders(PDEVICE_OBJECT device);

} // namespace nt
