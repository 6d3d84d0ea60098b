/*
 * Turns an NT file object name into a drive letter and a list of path components. A name must pass
 * the prefix, drive and component checks in that order, and the first one that fails decides the
 * status. The components keep their case and hold no separator, so they can be joined again with
 * '/'.
 */
#include "file_names.h"

#include <array>

namespace nt {
namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

} // namespace

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

std::string FileName::relativePath() const {
    std::string path;
    for (const auto& component : components)
        path += (path.empty() ? "" : "/") + component;
    return path;
}

NTSTATUS ParseFileObjectName(std::string_view name, FileName& parsed) {
    constexpr std::array<std::string_view, 3> kPrefixes = {"\\??\\", "\\DosDevices\\",
                                                           "\\GLOBAL??\\"};
    std::string_view rest;
    for (auto prefix : kPrefixes) {
        if (StartsWithIgnoringCase(name, prefix)) {
            rest = name.substr(prefix.size());
            break;
        }
    }
    // With no prefix matched, rest is still empty and fails here too. The shortest form accepted
    // is four characters, such as C:\a.
    if (rest.size() < 4 || rest[1] != ':' || rest[2] != '\\')
        return STATUS_OBJECT_NAME_INVALID;
    const char letter = Upper(rest[0]);
    if (letter < 'A' || letter > 'Z')
        return STATUS_OBJECT_PATH_NOT_FOUND;
    FileName result;
    result.letter = letter;
    rest.remove_prefix(3);
    while (true) {
        const size_t end = rest.find('\\');
        const std::string_view component = rest.substr(0, end);
        // A trailing or doubled backslash shows up as an empty component. The explicit length 2
        // keeps the NUL in the search set.
        if (component.empty() || component == "." || component == ".." ||
            component.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
            return STATUS_OBJECT_NAME_INVALID;
        result.components.emplace_back(component);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // Assigned only on success, so a refused name leaves the caller's value untouched.
    parsed = std::move(result);
    return STATUS_SUCCESS;
}

} // namespace nt
