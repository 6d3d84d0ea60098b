// The lock of a cache-drive record: a flag and a notification event. A release wakes every
// waiter; the first to take the record lock wins and the others wait again. The lock has no
// owner and is not recursive.
#include "kilnar.h"

extern "C" {

NTSTATUS QuorinCacheDriveAcquire(PCACHE_DRIVE_RECORD record) {
    return QuorinCacheDriveAcquireOrEnd(record, nullptr);
}

NTSTATUS QuorinCacheDriveAcquireOrEnd(PCACHE_DRIVE_RECORD record, PKEVENT endEvent) {
    // A record exists only once one was created: NULL stands for "no cache drive".
    if (record == nullptr)
        return STATUS_SUCCESS;
    const BOOLEAN endStays = endEvent != nullptr && endEvent->Type == NotificationEvent;
    for (;;) {
        BOOLEAN taken = FALSE;
        BOOLEAN ended = FALSE;
        {
            KIRQL oldIrql = KfAcquireSpinLock(&record->recordLock);
            FinallyGuard unlock(
                [record, oldIrql] { KfReleaseSpinLock(&record->recordLock, oldIrql); });
            if (endStays && KeReadStateEvent(endEvent)) {
                ended = TRUE; // a wait that has ended never takes the record afterwards
            } else if (!record->bLocked) {
                record->bLocked = TRUE;
                KeClearEvent(&record->freeEvent);
                taken = TRUE;
            }
        }
        if (ended)
            return STATUS_WAIT_1;
        if (taken)
            return STATUS_SUCCESS;
        if (endEvent == nullptr) {
            KeWaitForSingleObject(&record->freeEvent, Executive, KernelMode, FALSE, nullptr);
        } else {
            // A client's wait for a lock another client holds: as long as that client keeps
            // it, unless the end event (its cancel) comes first.
            PVOID objects[2] = {&record->freeEvent, endEvent};
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, UserMode, FALSE, nullptr,
                                         nullptr) == STATUS_WAIT_1)
                return STATUS_WAIT_1;
        }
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
