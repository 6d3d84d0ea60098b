// The driver-wide list of cache-drive records. The driver entry initialises the head and its
// lock; the records themselves live until the driver unloads.
#include "kilnar.h"

extern "C" {

LIST_ENTRY cacheDriveList;
KSPIN_LOCK cacheDriveListLock; // guards cacheDriveList and every walk of it
ULONG cacheDriveRecordCount = 0;

} // extern "C"
