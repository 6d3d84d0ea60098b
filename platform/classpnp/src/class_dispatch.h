// The class library's dispatch routines for a class driver's devices. Internal.
#pragma once

#include "nt/ntddk.h"

namespace classpnp {

NTSTATUS ClassDispatchCreateClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchShutdownFlush(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ClassDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);

} // namespace classpnp
