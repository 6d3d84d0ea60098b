// Windows paths beneath a system root: separators, the SystemRoot prefixes, and names that a
// case-insensitive file system would match.
#include "registry/system_root.h"

#include "names.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <vector>

namespace registry {

namespace {

using detail::EqualNoCase;
using detail::StartsWithNoCase;

// Maps Windows paths to host paths below a root directory. ResolveRootPath strips a SystemRoot
// prefix, refuses unusable paths and passes the rest to FindCaseInsensitive, which splits it with
// Components and lets Entry match one name at a time against the disk. Each match becomes the
// directory for the next lookup. A returned path need not exist.
std::vector<std::string> Components(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty())
                parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it must be cleared before reuse.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

// The entry of `directory` named `name` in any capitalisation; an exact match wins.
std::filesystem::path Entry(const std::filesystem::path& directory, const std::string& name) {
    std::error_code error;
    if (std::filesystem::exists(directory / name, error))
        return directory / name;
    // A directory that cannot be opened sets the error code and yields no entries, so the name is
    // returned as given.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (EqualNoCase(entry.path().filename().string(), name))
            return entry.path();
    return directory / name;
}

} // namespace

std::filesystem::path RegistryFileOf(const std::filesystem::path& root) {
    return root / "System32" / "config" / "registry.db";
}

std::filesystem::path FindCaseInsensitive(const std::filesystem::path& base,
                                          std::string_view relativeWindowsPath) {
    std::filesystem::path path = base;
    // Dot names are appended without a lookup; refusing ".." is left to ResolveRootPath.
    for (const auto& part : Components(relativeWindowsPath))
        path = part == "." || part == ".." ? path / part : Entry(path, part);
    return path;
}

std::optional<std::filesystem::path> ResolveRootPath(const std::filesystem::path& root,
                                                     std::string_view windowsPath) {
    // At most one prefix is removed: "%SystemRoot%\System32\a.dll" leaves "\System32\a.dll", whose
    // leading separator Components drops. A path without either prefix is also taken as relative
    // to the root.
    for (std::string_view prefix : {"%SystemRoot%", "\\SystemRoot"})
        if (StartsWithNoCase(windowsPath, prefix)) {
            windowsPath.remove_prefix(prefix.size());
            break;
        }
    const auto parts = Components(windowsPath);
    // A bare prefix leaves no parts and gives nullopt. Whole parts are compared, so "a..b" passes.
    if (parts.empty() ||
        std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; }))
        return std::nullopt;
    return FindCaseInsensitive(root, windowsPath);
}

} // namespace registry
