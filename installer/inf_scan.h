// The INF scan: hardware IDs from the models lines of Kilnar.inf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// The install section every models line of the INF names.
inline constexpr std::string_view kInstallSection = "Kilnar_install";

// The hardware ID a line names: the line must contain "Kilnar_install" (exactly so) and no
// "[" anywhere; the ID follows the first "Kilnar_install" after any commas right behind it
// and then any blanks, up to the end of the line without its trailing white space.
[[nodiscard]] std::optional<std::string> HardwareIdFromLine(std::string_view line);

// Reads the INF line by line and returns its IDs in order. An INF that cannot be opened
// gives none, silently; a read error appends its log line to `logText` and keeps the IDs
// found before it.
[[nodiscard]] std::vector<std::string> ScanInf(const std::string& infPath, std::string& logText);

} // namespace installer
