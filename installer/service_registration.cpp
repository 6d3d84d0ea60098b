/*
 * Writes the registry entries that make the driver known as a service and as an event-log source.
 * Both routines get their key through OpenOrCreateKey, fill it with the small setters and close
 * it. Running them again overwrites the same values, so a repeated installation ends with the same
 * entries.
 */
#include "service_registration.h"

#include <cstring>

#include "win32/winreg.h"

namespace installer {

namespace {

void SetDword(HKEY key, const char* name, DWORD value) {
    (void)RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

// REG_SZ and REG_EXPAND_SZ go with their terminating zero.
void SetString(HKEY key, const char* name, DWORD type, const char* text) {
    (void)RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text) + 1));
}

// One string and the list's closing empty string: written up to and including the double
// zero.
constexpr char kDependOnGroup[] = "SCSI Miniport\0";

} // namespace

LSTATUS OpenOrCreateKey(HKEY parent, const char* name, HKEY& key) {
    LSTATUS status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key);
    // Any failure to open leads to the create call, whose status then replaces the first one. On
    // success the caller owns the handle and must close it.
    if (status != ERROR_SUCCESS) {
        DWORD disposition = 0;
        status = RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &key, &disposition);
    }
    return status;
}

void RegisterService() {
    HKEY service = nullptr;
    if (OpenOrCreateKey(HKEY_LOCAL_MACHINE, kServiceKey, service) != ERROR_SUCCESS)
        return;
    SetDword(service, "Type", 1); // kernel driver
    SetDword(service, "Tag", 1);
    SetDword(service, "Start", 1);        // system start
    SetDword(service, "ErrorControl", 0); // ignore errors
    SetString(service, "Group", REG_SZ, "SCSI CDROM Class");
    SetString(service, "ImagePath", REG_EXPAND_SZ, "System32\\DRIVERS\\Kilnar.sys");
    SetString(service, "DisplayName", REG_SZ, "CD-R/DVD-R Recorder Driver");
    (void)RegSetValueExA(service, "DependOnGroup", 0, REG_MULTI_SZ,
                         reinterpret_cast<const BYTE*>(kDependOnGroup), sizeof kDependOnGroup);
    // Opened relative to the service key, so that handle must stay open until here. If this fails,
    // the values above remain.
    HKEY parameters = nullptr;
    if (OpenOrCreateKey(service, kParametersKey, parameters) == ERROR_SUCCESS) {
        SetDword(parameters, "Buffers", 60);
        RegCloseKey(parameters);
    }
    RegCloseKey(service);
}

void RegisterEventSource() {
    HKEY source = nullptr;
    if (OpenOrCreateKey(HKEY_LOCAL_MACHINE, kEventSourceKey, source) != ERROR_SUCCESS)
        return;
    // REG_EXPAND_SZ stores %SystemRoot% unexpanded; whoever reads the value expands it.
    SetString(source, "EventMessageFile", REG_EXPAND_SZ, kEventMessageFile);
    // A bit mask: 1 for error, 2 for warning and 4 for information add up to 7.
    SetDword(source, "TypesSupported", kEventTypesSupported);
    RegCloseKey(source);
}

} // namespace installer
