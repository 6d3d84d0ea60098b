// The device installer that asks the running kilnard: the INF goes into the root's INF store
// (where the host may read it), then the host binds the present devices with the hardware ID
// to the service the INF installs and starts them.
#pragma once

#include <filesystem>
#include <string>

#include "update_reasons.h"
#include "win32/environment.h"

namespace installer {

class HostDeviceInstaller final : public win32::DeviceInstaller, public UpdateReasons {
public:
    // `socket`: the host's client socket.
    explicit HostDeviceInstaller(std::string socket) : socket_(std::move(socket)) {}

    // ERROR_NO_SUCH_DEVINST when no host answers at the socket or no present device has the
    // ID (the store is then left as it was), ERROR_ACCESS_DENIED when the host refuses this
    // user, ERROR_FILE_NOT_FOUND when the host cannot read the INF, else ERROR_GEN_FAILURE.
    [[nodiscard]] Result updateDriver(const std::string& hardwareId,
                                      const std::filesystem::path& infPath) override;

    // The host's message for the last failed update of the ID, or what went wrong on the way.
    [[nodiscard]] std::string failureReason(const std::string& hardwareId) const override;
    // The socket, when no host answered at it for any update; empty once one did.
    [[nodiscard]] std::string unansweredSystem() const override;

private:
    Result fail(const std::string& hardwareId, DWORD error, std::string reason);

    std::string socket_;
    // Both touched only by the thread that runs the installation.
    std::string lastFailedId_;
    std::string lastReason_;
    bool unanswered_ = false; // no host answered an update
    bool answered_ = false;   // a host answered one
};

} // namespace installer
