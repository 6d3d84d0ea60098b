// CopyFileA.
#include "file_io.h"
#include "paths.h"
#include "win32/winbase.h"

using namespace win32::detail;

extern "C" BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Any nonzero BOOL counts as true, not just TRUE.
    const DWORD error = ReplaceWithCopy(HostPathOf(lpExistingFileName), HostPathOf(lpNewFileName),
                                        bFailIfExists != FALSE);
    // Set on success as well, so a good copy replaces an earlier error with ERROR_SUCCESS.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}
