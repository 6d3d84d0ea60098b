// The driver-wide list of cache-drive records: created by the client, found by drive letter,
// freed when the driver unloads. The driver entry initialises the head and its lock.
#include "kilnar.h"

extern "C" {

LIST_ENTRY cacheDriveList;
KSPIN_LOCK cacheDriveListLock; // guards cacheDriveList, cacheDriveRecordCount and driveMap
ULONG cacheDriveRecordCount = 0;

// The flag index of a drive letter in either case, or -1 for anything but an ASCII letter.
static LONG CacheDriveLetterIndex(CHAR driveLetter) {
    if (driveLetter >= 'a' && driveLetter <= 'z')
        return driveLetter - 'a';
    if (driveLetter >= 'A' && driveLetter <= 'Z')
        return driveLetter - 'A';
    return -1;
}

static PCACHE_DRIVE_RECORD CacheDriveRecordOf(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, CacheDriveRecord, listEntry);
}

// A new record for `address` with the letter's flag, not yet in the list, or NULL.
static PCACHE_DRIVE_RECORD CacheDriveNewRecord(LONG index, USHORT address) {
    auto record = static_cast<PCACHE_DRIVE_RECORD>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CacheDriveRecord), KILNAR_SCSI_TAG));
    if (record == nullptr)
        return nullptr;
    RtlZeroMemory(record, sizeof(*record));
    KeInitializeEvent(&record->freeEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&record->recordLock);
    record->address = address;
    record->driveMap[index] = TRUE;
    return record;
}

NTSTATUS QuorinCacheDriveCreate(CHAR driveLetter, USHORT address) {
    const LONG index = CacheDriveLetterIndex(driveLetter);
    if (index < 0)
        return STATUS_INVALID_PARAMETER;

    PCACHE_DRIVE_RECORD added = nullptr;
    PCACHE_DRIVE_RECORD created = nullptr;
    {
        KIRQL oldIrql = KfAcquireSpinLock(&cacheDriveListLock);
        FinallyGuard unlock([oldIrql] { KfReleaseSpinLock(&cacheDriveListLock, oldIrql); });
        for (PLIST_ENTRY entry = cacheDriveList.Flink; entry != &cacheDriveList;
             entry = entry->Flink) {
            if (CacheDriveRecordOf(entry)->address == address) {
                added = CacheDriveRecordOf(entry);
                added->driveMap[index] = TRUE;
                break;
            }
        }
        // One record per address: the look-up and the insertion are one step under the lock.
        if (added == nullptr) {
            created = CacheDriveNewRecord(index, address);
            if (created == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            InsertTailList(&cacheDriveList, &created->listEntry);
            cacheDriveRecordCount++;
        }
    }

    // Traced once the list lock is given back.
    if (added != nullptr) {
        DbgPrint("Kilnar: QuorinCacheDriveCreate - added drive '%c' at address %04XH to %08XH\n",
                 driveLetter, address, (ULONG)(ULONG_PTR)added);
    } else {
        DbgPrint("Kilnar: QuorinCacheDriveCreate - created %08XH using drive '%c' at address "
                 "%04XH\n",
                 (ULONG)(ULONG_PTR)created, driveLetter, address);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QuorinCacheDriveLocate(CHAR driveLetter, PCACHE_DRIVE_RECORD* record) {
    *record = nullptr;
    const LONG index = CacheDriveLetterIndex(driveLetter);
    if (index < 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;

    KIRQL oldIrql = KfAcquireSpinLock(&cacheDriveListLock);
    FinallyGuard unlock([oldIrql] { KfReleaseSpinLock(&cacheDriveListLock, oldIrql); });
    // Without any record every letter is served, by none.
    if (cacheDriveRecordCount == 0)
        return STATUS_SUCCESS;
    for (PLIST_ENTRY entry = cacheDriveList.Flink; entry != &cacheDriveList; entry = entry->Flink) {
        if (CacheDriveRecordOf(entry)->driveMap[index]) {
            *record = CacheDriveRecordOf(entry);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void QuorinCacheDriveFreeAll() {
    if (cacheDriveList.Flink == nullptr)
        return; // the driver entry never set the list up
    KIRQL oldIrql = KfAcquireSpinLock(&cacheDriveListLock);
    while (!IsListEmpty(&cacheDriveList))
        ExFreePool(CacheDriveRecordOf(RemoveHeadList(&cacheDriveList)));
    cacheDriveRecordCount = 0;
    KfReleaseSpinLock(&cacheDriveListLock, oldIrql);
}

} // extern "C"
