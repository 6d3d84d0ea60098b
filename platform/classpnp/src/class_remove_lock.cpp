// The remove lock: one count for the device itself, one per request being handled. The
// final removal drops the device's own count and waits for RemoveEvent, which the release
// that brings the count to zero sets.
#include <atomic>
#include <string>

#include "class_internal.h"
#include "nt/system.h"

namespace classpnp {

UCHAR LoadIsRemoved(PCOMMON_DEVICE_EXTENSION common) {
    return std::atomic_ref<UCHAR>(common->IsRemoved).load();
}

void StoreIsRemoved(PCOMMON_DEVICE_EXTENSION common, UCHAR value) {
    std::atomic_ref<UCHAR>(common->IsRemoved).store(value);
}

} // namespace classpnp

using namespace classpnp;

// Returns the removal state as it is once the count is taken: a caller that gets anything
// but NO_REMOVE must release the lock again and fail its request.
ULONG ClassAcquireRemoveLockEx(PDEVICE_OBJECT DeviceObject, PVOID Tag, PCSTR File, ULONG Line) {
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(File);
    UNREFERENCED_PARAMETER(Line);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(DeviceObject);
    std::atomic_ref<LONG>(common->RemoveLock.IoCount).fetch_add(1);
    return LoadIsRemoved(common);
}

void ClassReleaseRemoveLock(PDEVICE_OBJECT DeviceObject, PIRP Tag) {
    UNREFERENCED_PARAMETER(Tag);
    PCOMMON_DEVICE_EXTENSION common = CommonOf(DeviceObject);
    const LONG count = std::atomic_ref<LONG>(common->RemoveLock.IoCount).fetch_sub(1) - 1;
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
