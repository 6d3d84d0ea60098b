// The program's own path and the system directory, as Win32 path names.
#include <cstring>
#include <string>

#include "paths.h"
#include "win32/environment.h"
#include "win32/winbase.h"

using win32::Environment;
using win32::detail::Win32PathOf;

// Only the program itself, named by a null module, is known here.
extern "C" DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::string path = Win32PathOf(Environment::current().modulePath());
    // Equality is already too long because the NUL needs a place. With a path of 10 characters and
    // nSize 10, 9 characters and a NUL are written and 10 is returned.
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

extern "C" UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const std::string path = Win32PathOf(Environment::current().root() / "System32");
    // Here the result includes the NUL, so it exceeds uSize when the buffer is too small: 10
    // characters with uSize 10 give 11.
    if (lpBuffer == nullptr || path.size() >= uSize)
        return static_cast<UINT>(path.size() + 1);
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    return static_cast<UINT>(path.size());
}
