// Win32 path names of host files: the host path with '\' for '/'. A Win32 path given to a
// call is found on disk in any capitalisation; a relative one is taken from the working
// directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace win32::detail {

[[nodiscard]] std::string Win32PathOf(const std::filesystem::path& host);
[[nodiscard]] std::filesystem::path HostPathOf(std::string_view win32Path);

} // namespace win32::detail
