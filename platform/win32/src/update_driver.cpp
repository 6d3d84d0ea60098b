// UpdateDriverForPlugAndPlayDevicesA: checks the request, then asks the running system
// through the environment's device installer.
#include <system_error>

#include "paths.h"
#include "win32/environment.h"
#include "win32/newdev.h"
#include "win32/winbase.h"

using win32::Environment;
using win32::detail::HostPathOf;

// Failures return FALSE with the reason in the last error. The checks run from cheap to costly, so
// the installer is not reached with a malformed request.
extern "C" BOOL UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId,
                                                   LPCSTR FullInfPath, DWORD InstallFlags,
                                                   PBOOL bRebootRequired) {
    (void)hwndParent; // nothing is shown: the system installs without asking
    if (HardwareId == nullptr || *HardwareId == '\0' || FullInfPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (InstallFlags & ~(INSTALLFLAG_FORCE | INSTALLFLAG_READONLY | INSTALLFLAG_NONINTERACTIVE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    const auto inf = HostPathOf(FullInfPath);
    std::error_code error;
    // The error code version does not throw. A missing file, a directory and a path that cannot be
    // examined all give ERROR_FILE_NOT_FOUND.
    if (!std::filesystem::is_regular_file(inf, error)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The installer gets the host path found on disk, not the Win32 spelling the caller passed.
    const auto result = Environment::current().deviceInstaller().updateDriver(HardwareId, inf);
    if (result.error != ERROR_SUCCESS) {
        SetLastError(result.error);
        return FALSE;
    }
    // Written on success alone; after a failure the caller's variable keeps its old value.
    if (bRebootRequired != nullptr)
        *bRebootRequired = result.rebootRequired ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
