// The lines the installer writes to its log, each ending in "\r\n" as the log box expects.
#pragma once

namespace installer {

inline constexpr const char* kLogHeading = "Kilnar Driver Installation...\r\n\r\n";
inline constexpr const char* kLogNoIds = "No devices IDs were found in the INF file.\r\n";
inline constexpr const char* kLogUpdateSucceeded = "Update for '%s' succeeded\r\n";
inline constexpr const char* kLogUpdateFailed = "Update for '%s' failed - GetLastError = 0x%X\r\n";
inline constexpr const char* kLogInstalled =
    "The Kilnar.sys driver has been successfully installed.\r\n";
inline constexpr const char* kLogNoDevices = "No compatible devices were found.\r\n";
inline constexpr const char* kLogCopyInfFailed = "SetupCopyOEMInf failed - GetLastError = 0x%X\r\n";
inline constexpr const char* kLogReboot = "Reboot the computer to load the driver.\r\n";
inline constexpr const char* kLogReadError = "CFileException in CStdioFile::ReadString - %s\r\n";

} // namespace installer
