// Kernel32's calls that the installer makes: its module path, the system directory, file
// copies, the last error and the system's texts for error codes. Paths are the host's paths
// written with '\' (\home\me\Kilnar.inf); each component is found on disk in any
// capitalisation.
#pragma once

#include "win32/windef.h"
#include "win32/winerror.h"

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

extern "C" {

// Only the program's own module (NULL) is known. A path longer than the buffer is cut to
// nSize - 1 characters with ERROR_INSUFFICIENT_BUFFER and nSize returned.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// The system root's System32 folder. Returns the length without the zero, or the size needed
// with the zero when the buffer is too small.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
// Copies the file with its permissions; the destination is replaced in one step, so a reader
// (or a host that has the old image loaded) keeps the file it had.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
// FORMAT_MESSAGE_FROM_SYSTEM only; the text ends with "\r\n" as the system's texts do.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

} // extern "C"
