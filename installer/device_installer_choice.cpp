/*
 * Builds the device installer on the given socket path, or on the client library's default path
 * when that is empty.
 */
#include "device_installer_choice.h"

#include "kilnar/client.h"

namespace installer {

std::shared_ptr<HostDeviceInstaller> MakeDeviceInstaller(const std::string& hostSocket) {
    return std::make_shared<HostDeviceInstaller>(hostSocket.empty() ? kilnar::DefaultHostSocket()
                                                                    : hostSocket);
}

} // namespace installer
