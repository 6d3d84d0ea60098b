// The remove lock: one count for the device itself, one per request being handled. The
// final removal drops the device's own count and waits for RemoveEvent, which the release
// that brings the count to zero sets.
#include <atomic>
#include <string>

#include "class_internal.h"
#include "nt/remove_lock_holders.h"
#include "nt/system.h"

namespace classpnp {

UCHAR LoadIsRemoved(PCOMMON_DEVICE_EXTENSION common) {
    return std::atomic_ref<UCHAR>(common->IsRemoved).load();
}

void StoreIsRemoved(PCOMMON_DEVICE_EXTENSION common, UCHAR value) {
    std::atomic_ref<UCHAR>(common->IsRemoved).store(value);
}

namespace {

ULONG Acquire(PDEVICE_OBJECT device, PVOID tag, PCSTR file, ULONG line, bool lateIsMisuse) {
    PCOMMON_DEVICE_EXTENSION common = CommonOf(device);
    std::atomic_ref<LONG>(common->RemoveLock.IoCount).fetch_add(1);
    const UCHAR removed = LoadIsRemoved(common);
    nt::RemoveLockAcquired(device, tag, file, line, lateIsMisuse && removed == REMOVE_COMPLETE);
    return removed;
}

} // namespace

ULONG AcquireRemoveLockToDispatch(PDEVICE_OBJECT device, PVOID tag, PCSTR file, ULONG line) {
    return Acquire(device, tag, file, line, false);
}

} // namespace classpnp

using namespace classpnp;

// Returns the removal state as it is once the count is taken: a caller that gets anything
// but NO_REMOVE must release the lock again and fail its request.
ULONG ClassAcquireRemoveLockEx(PDEVICE_OBJECT DeviceObject, PVOID Tag, PCSTR File, ULONG Line) {
    return Acquire(DeviceObject, Tag, File, Line, true);
}

void ClassReleaseRemoveLock(PDEVICE_OBJECT DeviceObject, PIRP Tag) {
    PCOMMON_DEVICE_EXTENSION common = CommonOf(DeviceObject);
    const LONG count = nt::RemoveLockRelease(DeviceObject, Tag, common->RemoveLock.IoCount);
    if (count < 0) {
        nt::System::current().reportViolation("remove lock released more often than taken (count " +
                                              std::to_string(count) + ")");
        return;
    }
    if (count == 0)
        KeSetEvent(&common->RemoveLock.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void ClassCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoCompleteRequest(Irp, PriorityBoost);
}
