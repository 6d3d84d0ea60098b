// The registry calls: handles over the registry's keys, with the access they were opened for.
#include <unistd.h>

#include <cstring>
#include <span>
#include <string_view>

#include "errors.h"
#include "registry/system_root.h"
#include "win32/environment.h"
#include "win32/winreg.h"

using win32::Environment;
using win32::detail::ErrorOfRegistry;

namespace {

// A request with at least one of these bits counts as asking to change the registry and makes
// MayChange test the file.
constexpr REGSAM kChangingAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE;

// A process that cannot write the registry's file is not allowed to ask for changing access,
// as a user without the right to change a key is refused when opening it.
bool MayChange(REGSAM access) {
    // Read access passes without a look at the file, so a process that cannot write it can still
    // open keys and query values.
    if (!(access & kChangingAccess))
        return true;
    const auto file = registry::RegistryFileOf(Environment::current().root());
    return ::access(file.c_str(), W_OK) == 0;
}

// A string_view must not be built from a null pointer, so a null name becomes an empty one. Subkey
// and value names both pass through here.
std::string_view SubKey(LPCSTR name) {
    return name == nullptr ? std::string_view() : std::string_view(name);
}

} // namespace

// On success the new handle carries samDesired, and later calls check that stored access and not
// the file's permissions again. The result is set to null before the work starts, so a failure
// after that never leaves an old handle in it.
extern "C" LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                 PHKEY phkResult) {
    (void)ulOptions;
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    auto& environment = Environment::current();
    Environment::KeyEntry parent{};
    if (!environment.findKey(hKey, parent))
        return ERROR_INVALID_HANDLE;
    registry::KeyId key = 0;
    if (const auto error = environment.registry().openKey(parent.key, SubKey(lpSubKey), key);
        error != registry::Error::Ok)
        return static_cast<LSTATUS>(ErrorOfRegistry(error));
    // Tested after the key is found, so a missing key is reported as not found even when the
    // access would have been refused.
    if (!MayChange(samDesired))
        return ERROR_ACCESS_DENIED;
    *phkResult = environment.addKey({key, samDesired});
    return ERROR_SUCCESS;
}

// Opens the key if it exists and creates it otherwise; lpdwDisposition tells which of the two
// happened.
extern "C" LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                   DWORD dwOptions, REGSAM samDesired,
                                   const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                   PHKEY phkResult, LPDWORD lpdwDisposition) {
    (void)Reserved;
    (void)lpClass;
    (void)lpSecurityAttributes;
    // Volatile keys are refused outright, not quietly created as lasting ones.
    if (phkResult == nullptr || lpSubKey == nullptr || (dwOptions & REG_OPTION_VOLATILE))
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    auto& environment = Environment::current();
    Environment::KeyEntry parent{};
    if (!environment.findKey(hKey, parent))
        return ERROR_INVALID_HANDLE;
    // Creating may change the registry whatever access the caller wants for the handle, so
    // KEY_CREATE_SUB_KEY is added for this test. It must come before createKey. The handle itself
    // gets just samDesired, so a caller asking for KEY_QUERY_VALUE alone cannot set values through
    // it.
    if (!MayChange(samDesired | KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    registry::KeyId key = 0;
    bool created = false;
    if (const auto error =
            environment.registry().createKey(parent.key, SubKey(lpSubKey), key, created);
        error != registry::Error::Ok)
        return static_cast<LSTATUS>(ErrorOfRegistry(error));
    *phkResult = environment.addKey({key, samDesired});
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

extern "C" LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                  const BYTE* lpData, DWORD cbData) {
    (void)Reserved;
    auto& environment = Environment::current();
    Environment::KeyEntry key{};
    if (!environment.findKey(hKey, key))
        return ERROR_INVALID_HANDLE;
    // The right comes from how the handle was opened: one opened with KEY_QUERY_VALUE alone is
    // refused here even if the process could write the registry's file.
    if (!(key.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // A null pointer is accepted with a count of 0, which stores an empty value.
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    const std::span<const uint8_t> data(lpData, lpData == nullptr ? 0 : cbData);
    return static_cast<LSTATUS>(ErrorOfRegistry(
        environment.registry().setValue(key.key, SubKey(lpValueName), dwType, data)));
}

// Can be called with a null lpData to learn the size first. If a 12-byte value meets a buffer of
// 4, the call returns ERROR_MORE_DATA, leaves the buffer untouched and sets *lpcbData to 12.
extern "C" LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                    LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    (void)lpReserved;
    auto& environment = Environment::current();
    Environment::KeyEntry key{};
    if (!environment.findKey(hKey, key))
        return ERROR_INVALID_HANDLE;
    if (!(key.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // Without a count the size of the caller's buffer is unknown, so nothing could be copied
    // within bounds.
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    registry::Value value;
    if (const auto error = environment.registry().queryValue(key.key, SubKey(lpValueName), value);
        error != registry::Error::Ok)
        return static_cast<LSTATUS>(ErrorOfRegistry(error));
    // Set before the size is compared, so the caller learns the type with ERROR_MORE_DATA too.
    if (lpType != nullptr)
        *lpType = value.type;
    const auto size = static_cast<DWORD>(value.data.size());
    LSTATUS status = ERROR_SUCCESS;
    // *lpcbData is still the buffer's capacity at this point; it is overwritten with the value's
    // size below, so the order matters. An empty value skips memcpy, which must not be given a
    // null pointer even for 0 bytes.
    if (lpData != nullptr) {
        if (*lpcbData < size)
            status = ERROR_MORE_DATA;
        else if (size != 0)
            std::memcpy(lpData, value.data.data(), size);
    }
    if (lpcbData != nullptr)
        *lpcbData = size;
    return status;
}

extern "C" LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    auto& environment = Environment::current();
    Environment::KeyEntry key{};
    if (!environment.findKey(hKey, key))
        return ERROR_INVALID_HANDLE;
    // Deleting a value needs the same right as setting one.
    if (!(key.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    return static_cast<LSTATUS>(
        ErrorOfRegistry(environment.registry().deleteValue(key.key, SubKey(lpValueName))));
}

// A handle that closeKey does not accept is reported as invalid.
extern "C" LSTATUS RegCloseKey(HKEY hKey) {
    return Environment::current().closeKey(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
