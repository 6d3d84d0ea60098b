#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kilnar/KilnarIoctl.h"

namespace kilnar_cli {
namespace {

constexpr std::string_view kDevicePrefix = "\\Device\\";
constexpr std::string_view kDeviceStem = "VeVaveru";

bool SameGuid(const GUID& guid, const KilnarInterfaceGuid& kilnar) {
    return guid.Data1 == kilnar.data1 && guid.Data2 == kilnar.data2 && guid.Data3 == kilnar.data3 &&
           std::memcmp(guid.Data4, kilnar.data4, 8) == 0;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string StateOf(const kilnar_host::Host::Device& device) {
    if (device.node == nullptr)
        return "absent";
    if (device.node->removed)
        return "removed";
    if (device.node->started)
        return "started";
    if (device.node->added)
        return "added";
    return device.startStatus == STATUS_SUCCESS ? "present" : "failed";
}

} // namespace

Session::Session(kilnar_host::HostConfig config)
    : host_(std::make_unique<kilnar_host::Host>(std::move(config))),
      space_(nt::MakeSelfAddressSpace()) {}

Session::~Session() = default;

std::vector<std::string> Session::shutdown() {
    return host_->shutdown();
}

std::vector<DeviceView> Session::devices() {
    nt::System& system = host_->system();
    const auto names = system.deviceNames();
    const auto interfaces = system.interfaces();
    const auto units = host_->bus().units();
    std::vector<DeviceView> views;
    for (const auto& device : host_->devices()) {
        DeviceView view;
        view.target = device.config.name;
        view.targetKind = std::string(kilnar_host::KindName(device.config.kind));
        view.state = StateOf(device);
        view.startStatus = uint32_t(device.startStatus);
        if (device.node != nullptr)
            view.hardwareIds = device.node->hardwareIds;
        for (const auto& unit : units) {
            if (unit.pdo == device.pdo) {
                view.vendor = unit.identity.vendor;
                view.product = unit.identity.product;
                view.revision = unit.identity.revision;
            }
        }
        if (PDEVICE_OBJECT fdo = host_->deviceObject(device)) {
            for (const auto& name : names) {
                if (system.findDevice(name) == fdo)
                    view.name = name;
            }
        }
        const std::string stem = std::string(kDevicePrefix) + std::string(kDeviceStem);
        if (view.name.starts_with(stem) && AllDigits(view.name.substr(stem.size())))
            view.number = unsigned(std::stoul(view.name.substr(stem.size())));
        view.kind = view.name.empty() ? "unbound" : "device";
        for (const auto& info : interfaces) {
            if (info.pdo != device.pdo)
                continue;
            if (SameGuid(info.guid, GUID_KILNAR_RECORDER_INTERFACE))
                view.kind = "recorder";
            else if (SameGuid(info.guid, GUID_KILNAR_CACHE_DRIVE_INTERFACE))
                view.kind = "cache-drive";
            else
                continue;
            view.link = info.link;
        }
        views.push_back(std::move(view));
    }
    std::stable_sort(views.begin(), views.end(), [](const DeviceView& a, const DeviceView& b) {
        return a.number.value_or(UINT32_MAX) < b.number.value_or(UINT32_MAX);
    });
    return views;
}

std::string Session::resolve(const std::string& device) {
    if (AllDigits(device))
        return std::string(kDevicePrefix) + std::string(kDeviceStem) + device;
    if (device.starts_with(kDeviceStem))
        return std::string(kDevicePrefix) + device;
    for (const auto& view : devices())
        if (view.target == device && !view.name.empty())
            return view.name;
    return device; // an object name or an interface link, as given
}

NTSTATUS Session::open(const std::string& device, std::unique_ptr<nt::DeviceHandle>& handle) {
    nt::ClientScope scope(UserMode, space_.get());
    return nt::DeviceHandle::open(resolve(device), handle);
}

nt::DeviceHandle::Result Session::control(nt::DeviceHandle& handle, uint32_t code,
                                          const void* input, uint32_t inputLength, void* output,
                                          uint32_t outputLength) {
    nt::ClientScope scope(UserMode, space_.get());
    return handle.control(code, input, inputLength, output, outputLength);
}

} // namespace kilnar_cli
