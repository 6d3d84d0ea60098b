// The device-installation call: the running system binds every present device with a
// hardware ID to the driver an INF installs, and starts it. The environment's
// win32::DeviceInstaller carries the request to the system.
#pragma once

#include "win32/windef.h"
#include "win32/winerror.h"

inline constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
inline constexpr DWORD INSTALLFLAG_READONLY = 0x00000002;
inline constexpr DWORD INSTALLFLAG_NONINTERACTIVE = 0x00000004;

extern "C" {

// FALSE with ERROR_NO_SUCH_DEVINST when no present device has the ID (or no system is
// running to ask), ERROR_FILE_NOT_FOUND when the INF is missing, ERROR_INVALID_FLAGS for
// unknown flags, or what the system answered.
BOOL UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath,
                                        DWORD InstallFlags, PBOOL bRebootRequired);

} // extern "C"
