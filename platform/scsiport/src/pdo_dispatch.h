// The port driver's init routine (fills the dispatch table). Internal to the SCSI port.
#pragma once

#include "nt/ntddk.h"

namespace scsiport::detail {

NTSTATUS InitializePortDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

} // namespace scsiport::detail
