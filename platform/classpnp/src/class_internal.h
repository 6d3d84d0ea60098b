// The class library's own helpers, shared by its source files. Internal to the library.
#pragma once

#include "classpnp/classpnp.h"

namespace classpnp {

// Per-driver data, kept in the driver object extension that ClassInitialize allocates
// (identified by the address of ClassInitialize).
struct ClassDriverData {
    CLASS_INIT_DATA init; // a copy of the driver's registration
};

ClassDriverData* DriverDataOf(PDRIVER_OBJECT driver);

inline PCOMMON_DEVICE_EXTENSION CommonOf(PDEVICE_OBJECT device) {
    return static_cast<PCOMMON_DEVICE_EXTENSION>(device->DeviceExtension);
}
inline PFUNCTIONAL_DEVICE_EXTENSION FdoOf(PDEVICE_OBJECT device) {
    return static_cast<PFUNCTIONAL_DEVICE_EXTENSION>(device->DeviceExtension);
}

// Reads and writes of the extension fields that requests on other threads look at.
UCHAR LoadIsRemoved(PCOMMON_DEVICE_EXTENSION common);
void StoreIsRemoved(PCOMMON_DEVICE_EXTENSION common, UCHAR value);
// The library's own dispatch takes the remove lock of a request that may come after the
// removal, to turn it away: not the misuse a driver's late acquire is.
ULONG AcquireRemoveLockToDispatch(PDEVICE_OBJECT device, PVOID tag, PCSTR file, ULONG line);
#define CLASS_DISPATCH_ACQUIRE(device, tag)                                                        \
    classpnp::AcquireRemoveLockToDispatch(device, tag, __FILE__, __LINE__)

// Completes the request with a status (information 0) after releasing its remove lock.
NTSTATUS ReleaseAndComplete(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);

// Passes the request, stack location copied, to the device's LowerDeviceObject; its remove
// lock is released when the lower driver completes it.
NTSTATUS ForwardReleasingLock(PDEVICE_OBJECT device, PIRP irp);

// Passes the request, stack location copied, to `lower` and waits until it has come back;
// returns its status. The request is then this driver's again, to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// Completion routine that sets the KEVENT in its context and keeps the packet.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT device, PIRP irp, PVOID event);

// Sends an SRB of a function without data (claim, release, release queue) to `device` in a
// packet of its own and waits for it. Returns the packet's status.
NTSTATUS SendControlSrb(PDEVICE_OBJECT device, SCSI_REQUEST_BLOCK& srb);
// The same on a packet the caller owns (fresh or made ready with IoReuseIrp).
NTSTATUS SendControlSrbOn(PDEVICE_OBJECT device, PIRP irp, SCSI_REQUEST_BLOCK& srb);

// The plug-and-play dispatch of a class device.
NTSTATUS ClassDispatchPnp(PDEVICE_OBJECT device, PIRP irp);

} // namespace classpnp
