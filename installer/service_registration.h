// The registry entries the installer writes under HKEY_LOCAL_MACHINE.
#pragma once

#include "win32/windef.h"

namespace installer {

inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Kilnar";
inline constexpr const char* kParametersKey = "Parameters";
// The driver image is its own message file: the event-log source "Kilnar" of the System log
// names it, so that a reader of the log finds the texts of Kilnar's entries there.
inline constexpr const char* kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kilnar";
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\drivers\\Kilnar.sys";
inline constexpr DWORD kEventTypesSupported = 7; // error, warning, information

// Opens the key with full access, or creates it (non-volatile) when it cannot be opened.
[[nodiscard]] LSTATUS OpenOrCreateKey(HKEY parent, const char* name, HKEY& key);

// The service key with its eight values and Parameters\Buffers. Silent: a key that cannot
// be opened or created skips what belongs in it, and value writes are not checked.
void RegisterService();

// The event-log source for the driver, silently like the service.
void RegisterEventSource();

} // namespace installer
