// Where the registry and the files it names live in a system root, and how a Windows-style
// path beneath the root finds its file on Linux, in any capitalisation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace registry {

// <root>/System32/config/registry.db
[[nodiscard]] std::filesystem::path RegistryFileOf(const std::filesystem::path& root);

// The host file for a path beneath the root written the Windows way: "System32\DRIVERS\X.sys",
// "%SystemRoot%\System32\drivers\X.sys" or "\SystemRoot\System32\...". Each component that
// exists in another capitalisation is found as it is on disk; the rest are taken as written.
// nullopt for a path that would leave the root ("..") or that is empty.
[[nodiscard]] std::optional<std::filesystem::path>
ResolveRootPath(const std::filesystem::path& root, std::string_view windowsPath);

// The same lookup of each component beneath any directory (the Win32 file calls use it for
// whole host paths).
[[nodiscard]] std::filesystem::path FindCaseInsensitive(const std::filesystem::path& base,
                                                        std::string_view relativeWindowsPath);

} // namespace registry
