// Error translation, the per-thread last error and the system's message texts.
#include "errors.h"

#include <cerrno>
#include <cstring>

#include "win32/winbase.h"

namespace win32::detail {

// Callers must pass errno before another call can change it. Codes with no case here fall through
// to ERROR_GEN_FAILURE, so an unfamiliar errno is still reported as a failure.
DWORD ErrorOfErrno(int error) {
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    // ENOENT does not tell a missing file from a missing directory on the way to it.
    // ReplaceWithCopy therefore checks the destination's directory itself and returns
    // ERROR_PATH_NOT_FOUND for that.
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: // Windows refuses to open a directory as a file this way
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    // flock with LOCK_NB gives this errno when another open file holds a conflicting lock, which
    // is the nearest thing to a Windows sharing conflict.
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    // EIO says nothing about the direction of the transfer, and this table takes it for a read.
    // ReplaceWithCopy tests for EIO after a failed write and returns ERROR_WRITE_FAULT without
    // coming here.
    case EIO:
        return ERROR_READ_FAULT;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    // StdioFile::fill looks for this result and turns it into ERROR_READ_FAULT, so changing the
    // fallback also changes what a failed line read reports.
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added later without a case.
DWORD ErrorOfRegistry(registry::Error error) {
    switch (error) {
    case registry::Error::Ok:
        return ERROR_SUCCESS;
    case registry::Error::NotFound:
        return ERROR_FILE_NOT_FOUND;
    case registry::Error::KeyDeleted:
        return ERROR_KEY_DELETED;
    case registry::Error::InvalidName:
        return ERROR_INVALID_PARAMETER;
    case registry::Error::ReadOnly:
        return ERROR_ACCESS_DENIED;
    case registry::Error::Busy:
        return ERROR_BUSY;
    case registry::Error::Corrupt:
        return ERROR_BADDB;
    case registry::Error::Io:
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Reached when the value matches none of the cases, which an enum can hold after a cast. It is
    // then reported as an I/O failure, never as success.
    return ERROR_REGISTRY_IO_FAILED;
}

// Looks the code up in a fixed table. FormatMessageA adds the line end itself, while FileException
// uses the text as it stands, so entries must not end in a line break.
std::string SystemMessageText(DWORD code) {
    struct Text {
        DWORD code;
        const char* text;
    };
    // The order of entries is free because the search is linear. If a code appeared twice, the
    // first entry would win. An entry with an empty text would look the same to callers as a
    // missing one.
    static constexpr Text kTexts[] = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this "
                                  "command."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_WRITE_PROTECT, "The media is write protected."},
        {ERROR_CRC, "Data error (cyclic redundancy check)."},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
        {ERROR_READ_FAULT, "The system cannot read from the specified device."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being "
                                  "used by another process."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is "
                             "incorrect."},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
        {ERROR_BAD_PATHNAME, "The specified path is invalid."},
        {ERROR_BUSY, "The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_DIRECTORY, "The directory name is invalid."},
        {ERROR_INVALID_FLAGS, "Invalid flags."},
        {ERROR_BADDB, "The configuration registry database is corrupt."},
        {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed "
                                   "unrecoverably."},
        {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been "
                            "marked for deletion."},
        {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device "
                          "error."},
        {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
        {ERROR_NO_SUCH_DEVINST, "The device instance does not exist."},
    };
    for (const auto& text : kTexts)
        if (text.code == code)
            return text.text;
    // Both callers test for the empty string: FormatMessageA fails with ERROR_MOD_NOT_FOUND, and
    // FileException puts "Unknown error" in its place.
    return "";
}

} // namespace win32::detail

using namespace win32::detail;

namespace {

// Each thread has its own last error, as on Windows.
thread_local DWORD tLastError = ERROR_SUCCESS;

} // namespace

// Reading does not reset the value, so it stays until the same thread calls SetLastError again.
// The registry calls return their status directly and do not store it here.
extern "C" DWORD GetLastError() {
    return tLastError;
}

extern "C" void SetLastError(DWORD dwErrCode) {
    tLastError = dwErrCode;
}

// Returns the number of characters written without the terminating NUL, or 0 with the last error
// set. For ERROR_ACCESS_DENIED the text has 17 characters and the line end 2, so nSize must be at
// least 20 and the result is 19.
extern "C" DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                va_list* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    // The table behind SystemMessageText is the one source of messages, so a request that does not
    // ask for system texts cannot be met.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string text = SystemMessageText(dwMessageId);
    if (text.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND); // no message for this code
        return 0;
    }
    const std::string message = text + "\r\n";
    // nSize has to cover the NUL as well, hence the + 1. A buffer that is too small is left
    // untouched; the message is not cut short.
    if (message.size() + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // c_str() guarantees a NUL after the last character, so copying size() + 1 bytes also ends the
    // string in the caller's buffer.
    std::memcpy(lpBuffer, message.c_str(), message.size() + 1);
    return static_cast<DWORD>(message.size());
}
