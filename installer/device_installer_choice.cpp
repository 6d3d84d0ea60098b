#include "device_installer_choice.h"

#include "host_device_installer.h"
#include "kilnar/client.h"

namespace installer {

std::shared_ptr<win32::DeviceInstaller> MakeDeviceInstaller(const std::string& hostSocket) {
    return std::make_shared<HostDeviceInstaller>(hostSocket.empty() ? kilnar::DefaultHostSocket()
                                                                    : hostSocket);
}

} // namespace installer
