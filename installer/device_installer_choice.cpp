#include "device_installer_choice.h"

namespace installer {

std::shared_ptr<win32::DeviceInstaller> MakeDeviceInstaller(const std::filesystem::path&) {
    return std::make_shared<win32::NoHostDeviceInstaller>();
}

} // namespace installer
