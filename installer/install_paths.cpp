#include "install_paths.h"

#include <algorithm>
#include <string_view>

#include "error_text.h"
#include "log_format.h"
#include "log_texts.h"
#include "win32/winbase.h"

namespace installer {
namespace {

// The longest names the installation puts under the system directory and, beside it, in the
// INF store (the store numbers its copies, up to the largest DWORD).
constexpr size_t kDriverLength = std::string_view("\\drivers\\Kilnar.sys").size();
constexpr size_t kStoredInfLength = std::string_view("\\inf\\oem4294967295.inf").size();
// The installer's own files, read from its folder.
constexpr size_t kProgramFileLength = std::string_view("\\Kilnar.inf").size();

bool Fits(size_t length) {
    return length < MAX_PATH;
}

} // namespace

bool CheckInstallPaths(const std::string& programDirectory, InstallPaths& paths, std::string& log) {
    // An empty folder is what a program path cut short by its buffer leaves.
    if (programDirectory.empty() || !Fits(programDirectory.size() + kProgramFileLength)) {
        log += LogLine(kLogProgramDirectoryTooLong, static_cast<unsigned>(MAX_PATH - 1));
        return false;
    }

    char systemDirectory[MAX_PATH] = {};
    SetLastError(ERROR_SUCCESS);
    const UINT length = GetSystemDirectoryA(systemDirectory, MAX_PATH);
    if (length == 0) {
        const DWORD error = GetLastError();
        log += LogLine(kLogSystemDirectoryFailed, static_cast<unsigned>(error),
                       ReasonSuffix(ErrorText(error)).c_str());
        return false;
    }
    // A directory that does not fit answers the size it needs, terminating zero included.
    if (length >= MAX_PATH) {
        log += LogLine(kLogRootTooLong, static_cast<unsigned>(length - 1 + kDriverLength),
                       static_cast<unsigned>(MAX_PATH - 1));
        return false;
    }
    // The INF store lies beside the system directory, in the system root.
    const std::string_view system(systemDirectory, length);
    const size_t rootLength = std::min(system.rfind('\\'), system.size());
    const size_t longest = std::max(length + kDriverLength, rootLength + kStoredInfLength);
    if (!Fits(longest)) {
        log += LogLine(kLogRootTooLong, static_cast<unsigned>(longest),
                       static_cast<unsigned>(MAX_PATH - 1));
        return false;
    }
    paths.systemDirectory.assign(systemDirectory, length);
    return true;
}

} // namespace installer
