// The lock of a cache-drive record: a flag and a notification event. A release wakes every
// waiter; the first to take the record lock wins and the others wait again. The lock has no
// owner and is not recursive.
#include "kilnar.h"

extern "C" {

NTSTATUS QuorinCacheDriveAcquire(PCACHE_DRIVE_RECORD record) {
    // A record exists only once one was created: NULL stands for "no cache drive".
    if (record == nullptr)
        return STATUS_SUCCESS;
    for (;;) {
        BOOLEAN taken = FALSE;
        {
            KIRQL oldIrql = KfAcquireSpinLock(&record->recordLock);
            FinallyGuard unlock(
                [record, oldIrql] { KfReleaseSpinLock(&record->recordLock, oldIrql); });
            if (!record->bLocked) {
                record->bLocked = TRUE;
                KeClearEvent(&record->freeEvent);
                taken = TRUE;
            }
        }
        if (taken)
            return STATUS_SUCCESS;
        KeWaitForSingleObject(&record->freeEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

void QuorinCacheDriveRelease(PCACHE_DRIVE_RECORD record) {
    if (record == nullptr)
        return;
    KIRQL oldIrql = KfAcquireSpinLock(&record->recordLock);
    record->bLocked = FALSE;
    KeSetEvent(&record->freeEvent, EVENT_INCREMENT, FALSE);
    KfReleaseSpinLock(&record->recordLock, oldIrql);
}

} // extern "C"
