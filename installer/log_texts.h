// The lines the installer writes to its log, each ending in "\r\n" as the log box expects.
#pragma once

namespace installer {

inline constexpr const char* kLogHeading = "Kilnar Driver Installation...\r\n\r\n";
inline constexpr const char* kLogNoIds = "No devices IDs were found in the INF file.\r\n";
inline constexpr const char* kLogUpdateSucceeded = "Update for '%s' succeeded\r\n";
// The code and, beside it, the running system's reason (else the system's text for the code).
inline constexpr const char* kLogUpdateFailed =
    "Update for '%s' failed - GetLastError = 0x%X%s\r\n";
inline constexpr const char* kLogInstalled =
    "The Kilnar.sys driver has been successfully installed.\r\n";
inline constexpr const char* kLogNoDevices = "No compatible devices were found.\r\n";
inline constexpr const char* kLogCopyInfFailed = "SetupCopyOEMInf failed - GetLastError = 0x%X\r\n";
inline constexpr const char* kLogReboot = "Reboot the computer to load the driver.\r\n";
// Beside the lines above, what they leave unsaid: that no running system was there to update a
// device, and that the INF copy failed only because the store holds it already.
inline constexpr const char* kLogNoHost =
    "No host answered at %s: no device could be updated. Start kilnard, then run InstKilnar "
    "again.\r\n";
inline constexpr const char* kLogInfAlreadyStored =
    "The INF is in the system's INF store already, from an earlier installation.\r\n";
inline constexpr const char* kLogReadError = "CFileException in CStdioFile::ReadString - %s\r\n";

// A refusal before anything is written.
inline constexpr const char* kLogProgramDirectoryTooLong =
    "The installer's folder is too long: its files need paths of at most %u characters. "
    "Nothing was installed.\r\n";
inline constexpr const char* kLogSystemDirectoryFailed =
    "GetSystemDirectory failed - GetLastError = 0x%X%s. Nothing was installed.\r\n";
inline constexpr const char* kLogRootTooLong =
    "The system root is too long: its paths need %u characters, at most %u fit. "
    "Nothing was installed.\r\n";

} // namespace installer
