// SetupCopyOEMInfA: the system root's INF store holds third-party INFs as oem0.inf,
// oem1.inf, ... A lock file beside them keeps two programs that copy at once from both
// claiming a name or both missing each other's identical copy.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "errors.h"
#include "file_io.h"
#include "paths.h"
#include "rootfiles/rootfiles.h"
#include "win32/environment.h"
#include "win32/setupapi.h"
#include "win32/winbase.h"

using namespace win32::detail;
using win32::Environment;

namespace {

// The oemN.inf in the store with exactly these bytes, or an empty path.
std::filesystem::path FindIdentical(const std::filesystem::path& store, const std::string& bytes) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("oem", 0) != 0 || entry.path().extension() != ".inf")
            continue;
        std::string other;
        if (ReadWholeFile(entry.path(), other) == ERROR_SUCCESS && other == bytes)
            return entry.path();
    }
    return {};
}

// Copies into the first free oemN.inf; link() claims a name only if nobody has it.
DWORD CopyToFreeName(const std::filesystem::path& source, const std::filesystem::path& store,
                     std::filesystem::path& destination) {
    for (unsigned number = 0;; ++number) {
        destination = store / ("oem" + std::to_string(number) + ".inf");
        const DWORD error = ReplaceWithCopy(source, destination, true);
        if (error != ERROR_FILE_EXISTS)
            return error;
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

extern "C" BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation,
                                 DWORD OEMSourceMediaType, DWORD CopyStyle,
                                 PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                                 PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent) {
    (void)OEMSourceMediaLocation; // the source media are not kept: the copy is the INF itself
    if (SourceInfFileName == nullptr ||
        (OEMSourceMediaType != SPOST_NONE && OEMSourceMediaType != SPOST_PATH) ||
        (DestinationInfFileName == nullptr && DestinationInfFileNameSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (CopyStyle & ~(SP_COPY_DELETESOURCE | SP_COPY_REPLACEONLY | SP_COPY_NOOVERWRITE))
        return Fail(ERROR_INVALID_FLAGS);

    const auto source = HostPathOf(SourceInfFileName);
    std::string bytes;
    if (const DWORD error = ReadWholeFile(source, bytes); error != ERROR_SUCCESS)
        return Fail(error);

    const auto store = Environment::current().root() / "inf";
    FileDescriptor lock(rootfiles::OpenFile(store / ".oem.lock", O_RDWR));
    if (!lock.valid())
        return Fail(ErrorOfErrno(errno));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return Fail(ErrorOfErrno(errno));

    std::filesystem::path destination = FindIdentical(store, bytes);
    DWORD result = ERROR_SUCCESS;
    if (!destination.empty()) {
        if (CopyStyle & SP_COPY_NOOVERWRITE)
            result = ERROR_FILE_EXISTS;
        else
            result = ReplaceWithCopy(source, destination, false);
    } else if (CopyStyle & SP_COPY_REPLACEONLY) {
        return Fail(ERROR_FILE_NOT_FOUND);
    } else {
        result = CopyToFreeName(source, store, destination);
        if (result != ERROR_SUCCESS)
            return Fail(result);
    }
    if (result == ERROR_SUCCESS && (CopyStyle & SP_COPY_DELETESOURCE)) {
        std::error_code ignored; // the copy is made; a source that stays is no failure
        std::filesystem::remove(source, ignored);
    }

    // The destination's name is given back on success and with ERROR_FILE_EXISTS alike.
    const std::string name = Win32PathOf(destination);
    if (RequiredSize != nullptr)
        *RequiredSize = static_cast<DWORD>(name.size() + 1);
    if (DestinationInfFileName != nullptr) {
        if (name.size() + 1 > DestinationInfFileNameSize)
            return Fail(result == ERROR_SUCCESS ? ERROR_INSUFFICIENT_BUFFER : result);
        std::memcpy(DestinationInfFileName, name.c_str(), name.size() + 1);
        if (DestinationInfFileNameComponent != nullptr)
            *DestinationInfFileNameComponent = DestinationInfFileName + name.rfind('\\') + 1;
    }
    if (result != ERROR_SUCCESS)
        return Fail(result);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
