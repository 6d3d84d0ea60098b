/*
 * Converts between host paths and Win32 path names: one way swaps the separators, the other
 * searches the disk from a starting directory.
 */
#include "paths.h"

#include <algorithm>
#include <system_error>

#include "registry/system_root.h"

namespace win32::detail {

std::string Win32PathOf(const std::filesystem::path& host) {
    std::string path = host.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::filesystem::path HostPathOf(std::string_view win32Path) {
    const bool absolute = !win32Path.empty() && (win32Path[0] == '\\' || win32Path[0] == '/');
    std::error_code error;
    // With an error code current_path does not throw; on failure the base is empty.
    const std::filesystem::path base =
        absolute ? std::filesystem::path("/") : std::filesystem::current_path(error);
    return registry::FindCaseInsensitive(base, win32Path);
}

} // namespace win32::detail
