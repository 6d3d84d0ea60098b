// The paths the installer writes to, checked before anything is written: the platform's path
// buffers hold MAX_PATH characters with the terminating zero, so a system root (or a program
// folder) whose paths do not fit is refused as a whole rather than half installed.
#pragma once

#include <string>

namespace installer {

struct InstallPaths {
    std::string systemDirectory; // GetSystemDirectoryA's answer, no trailing backslash
};

// Fills `paths` and returns true when every path the installation writes or reads fits;
// otherwise appends the reason to `log` and returns false.
[[nodiscard]] bool CheckInstallPaths(const std::string& programDirectory, InstallPaths& paths,
                                     std::string& log);

} // namespace installer
