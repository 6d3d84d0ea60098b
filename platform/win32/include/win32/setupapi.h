// The set-up call that puts an INF into the system root's INF store (<root>/inf) as oemN.inf.
#pragma once

#include "win32/windef.h"
#include "win32/winerror.h"

inline constexpr DWORD SPOST_NONE = 0;
inline constexpr DWORD SPOST_PATH = 1;
inline constexpr DWORD SPOST_URL = 2;

inline constexpr DWORD SP_COPY_DELETESOURCE = 0x0000001;
inline constexpr DWORD SP_COPY_REPLACEONLY = 0x0000002;
inline constexpr DWORD SP_COPY_NOOVERWRITE = 0x0000008;

extern "C" {

// Copies the INF into the store under the first free name oemN.inf, unless a copy with the
// same bytes is there already: then that copy is the destination, and with
// SP_COPY_NOOVERWRITE the call fails with ERROR_FILE_EXISTS (still naming it). With
// SP_COPY_REPLACEONLY it copies only over such a copy. The destination's full name goes to
// DestinationInfFileName when a buffer is given (ERROR_INSUFFICIENT_BUFFER when it is short;
// the copy is made all the same).
BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation,
                      DWORD OEMSourceMediaType, DWORD CopyStyle, PSTR DestinationInfFileName,
                      DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                      PSTR* DestinationInfFileNameComponent);

} // extern "C"
