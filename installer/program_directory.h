// The directory of the program's executable, read once at start-up.
#pragma once

#include <string>

namespace installer {

// The full path of the executable cut at its last backslash (no trailing backslash); empty
// when the path does not fit the platform's path buffer.
[[nodiscard]] std::string ProgramDirectory();

} // namespace installer
