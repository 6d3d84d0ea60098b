// The system's text for a Win32 error code, and the reason beside an error code in the log.
#pragma once

#include <string>

#include "win32/windef.h"

namespace installer {

// The text without its line end; empty when the system has none for the code.
[[nodiscard]] std::string ErrorText(DWORD error);

// " (reason)" to follow an error code in a log line, or nothing when there is no reason.
[[nodiscard]] std::string ReasonSuffix(const std::string& reason);

} // namespace installer
