// Error codes between Linux, the registry and Win32, and the system's texts for them.
#pragma once

#include <string>

#include "registry/registry.h"
#include "win32/windef.h"

namespace win32::detail {

// What Windows would report for a failed file operation with this errno.
[[nodiscard]] DWORD ErrorOfErrno(int error);
[[nodiscard]] DWORD ErrorOfRegistry(registry::Error error);
// The system's text for a code, without a line end ("" when the system has none).
[[nodiscard]] std::string SystemMessageText(DWORD code);

} // namespace win32::detail
