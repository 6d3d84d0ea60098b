#include "host_device_installer.h"

#include <limits.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "kilnar/client.h"
#include "win32/setupapi.h"
#include "win32/winbase.h"

namespace installer {
namespace {

constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

DWORD Win32ErrorOf(uint32_t status) {
    switch (status) {
    case kStatusNoSuchDevice:
        return ERROR_NO_SUCH_DEVINST;
    case kStatusAccessDenied:
        return ERROR_ACCESS_DENIED;
    case kStatusObjectNameNotFound:
        return ERROR_FILE_NOT_FOUND;
    case kStatusInvalidParameter:
        return ERROR_INVALID_PARAMETER;
    default:
        return kilnar::Succeeded(status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
}

// The INF's copy in the store: an identical one already there, or a new oemN.inf (`added`).
// The name buffer holds any path of this system, so the name always comes back.
DWORD PlaceInStore(const std::filesystem::path& inf, std::filesystem::path& stored, bool& added) {
    std::string source = inf.string();
    std::replace(source.begin(), source.end(), '/', '\\');
    std::vector<char> name(PATH_MAX + 1);
    char* component = nullptr;
    added = SetupCopyOEMInfA(source.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, name.data(),
                             static_cast<DWORD>(name.size()), nullptr, &component) != FALSE;
    const DWORD error = added ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_FILE_EXISTS)
        return error;
    if (component == nullptr || *component == '\0')
        return ERROR_FILENAME_EXCED_RANGE; // no name to give the host
    stored = win32::Environment::current().root() / "inf" / component;
    return ERROR_SUCCESS;
}

} // namespace

win32::DeviceInstaller::Result
HostDeviceInstaller::updateDriver(const std::string& hardwareId,
                                  const std::filesystem::path& infPath) {
    std::shared_ptr<kilnar::Client> client;
    try {
        client = kilnar::Client::connect(socket_);
    } catch (const kilnar::Error&) {
        unanswered_ = true;
        return {ERROR_NO_SUCH_DEVINST, false}; // no system is running to have devices
    }
    answered_ = true;
    std::filesystem::path stored;
    bool added = false;
    if (const DWORD error = PlaceInStore(infPath, stored, added); error != ERROR_SUCCESS)
        return fail(hardwareId, error, "the INF cannot be put into the store of the root");
    uint32_t status = 0;
    std::string message;
    try {
        uint32_t updated = 0;
        status = client->updateDriver(hardwareId, stored.string(), updated, message);
    } catch (const kilnar::Error& error) {
        status = 0xC0000001; // the host went away mid-request
        message = std::string("the host went away: ") + error.what();
    }
    const DWORD error = Win32ErrorOf(status);
    // A copy that installed nothing is taken back: the store stays as the installer found it.
    if (error != ERROR_SUCCESS && added) {
        std::error_code ignored;
        std::filesystem::remove(stored, ignored);
    }
    if (error != ERROR_SUCCESS && error != ERROR_NO_SUCH_DEVINST)
        return fail(hardwareId, error, std::move(message));
    return {error, false};
}

win32::DeviceInstaller::Result HostDeviceInstaller::fail(const std::string& hardwareId, DWORD error,
                                                         std::string reason) {
    lastFailedId_ = hardwareId;
    lastReason_ = std::move(reason);
    return {error, false};
}

std::string HostDeviceInstaller::unansweredSystem() const {
    return unanswered_ && !answered_ ? socket_ : std::string();
}

std::string HostDeviceInstaller::failureReason(const std::string& hardwareId) const {
    return hardwareId == lastFailedId_ ? lastReason_ : std::string();
}

} // namespace installer
