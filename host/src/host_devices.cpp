// The devices as clients see them, and the names a user gives them: a number, VeVaveruN,
// an object name, an interface link or the configured device's name.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"

namespace kilnar_host {
namespace {

constexpr std::string_view kDevicePrefix = "\\Device\\";
constexpr std::string_view kDeviceStem = "VeVaveru";

// The two GUID structs are separate types, so they are compared field by field, with the last
// eight bytes as raw memory.
bool SameGuid(const GUID& guid, const KilnarInterfaceGuid& kilnar) {
    return guid.Data1 == kilnar.data1 && guid.Data2 == kilnar.data2 && guid.Data3 == kilnar.data3 &&
           std::memcmp(guid.Data4, kilnar.data4, 8) == 0;
}

// Empty text is ruled out first because all_of is true for an empty range. The unsigned char
// parameter keeps isdigit within the values it is defined for.
bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

// From what plug and play last said: the node's own fields may be changing right now.
std::string StateOf(const Host::Device& device) {
    if (!device.error.empty())
        return "failed";
    if (device.node == nullptr)
        return "absent";
    if (device.seen.removed)
        return "removed";
    if (device.seen.started)
        return "started";
    if (device.seen.added)
        return "added";
    return device.startStatus == STATUS_SUCCESS ? "present" : "failed";
}

} // namespace

std::vector<Host::DeviceView> Host::deviceViews() const {
    std::lock_guard lock(devicesMutex_);
    return viewsLocked();
}

std::vector<Host::DeviceView> Host::viewsLocked() const {
    if (down_)
        return {};
    nt::System& system = *system_;
    const auto names = system.deviceNames();
    const auto interfaces = system.interfaces();
    const auto units = bus_->units();
    std::vector<DeviceView> views;
    for (const Device& device : devices_) {
        DeviceView view;
        view.target = device.config.name;
        view.targetKind = std::string(KindName(device.config.kind));
        view.state = StateOf(device);
        view.startStatus = uint32_t(device.startStatus);
        view.error = device.error;
        const bool emulated = device.config.kind == DeviceKind::EmulatedRecorder ||
                              device.config.kind == DeviceKind::EmulatedDisk;
        view.timeScale = emulated ? config_.timeScale : 1.0;
        view.realTimePriorities = realTimeOn_;
        // Turned off in the configuration, it is no news to whoever looks.
        view.realTimeNote = realTimeRefused_ ? realTimeNote_ : "";
        view.hardwareIds = device.seen.hardwareIds;
        for (const auto& unit : units) {
            if (unit.pdo == device.pdo) {
                view.address = unit.address;
                view.vendor = unit.identity.vendor;
                view.product = unit.identity.product;
                view.revision = unit.identity.revision;
            }
        }
        if (PDEVICE_OBJECT fdo = deviceObject(device)) {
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

std::string Host::deviceNameOf(PDEVICE_OBJECT object) const {
    if (object == nullptr)
        return {};
    nt::System& system = *system_;
    for (const auto& name : system.deviceNames())
        if (system.findDevice(name) == object)
            return name;
    return {};
}

std::optional<Host::DeviceView> Host::viewOf(PDEVICE_OBJECT object) const {
    const std::string name = deviceNameOf(object);
    for (auto& view : deviceViews())
        if (!name.empty() && view.name == name)
            return std::move(view);
    return std::nullopt;
}

std::string Host::resolve(std::string_view device) const {
    std::lock_guard lock(devicesMutex_);
    return resolveLocked(device);
}

// "3" and "VeVaveru3" both become "\Device\VeVaveru3" without a check that such an object exists.
// A configured name is replaced only while its device has an object name. The caller must hold
// devicesMutex_.
std::string Host::resolveLocked(std::string_view device) const {
    if (AllDigits(device))
        return std::string(kDevicePrefix) + std::string(kDeviceStem) + std::string(device);
    if (device.starts_with(kDeviceStem))
        return std::string(kDevicePrefix) + std::string(device);
    for (const auto& view : viewsLocked())
        if (view.target == device && !view.name.empty())
            return view.name;
    return std::string(device); // an object name or an interface link, as given
}

// The result points into devices_, so it is to be used under the lock. The comparison is exact,
// case included.
Host::Device* Host::findTargetLocked(std::string_view target) {
    for (Device& device : devices_)
        if (device.config.name == target)
            return &device;
    return nullptr;
}

// All digits mean a device number first, so a device configured as "3" does not hide
// \Device\VeVaveru3; its configured name is tried only at the end.
Host::Device* Host::findLocked(std::string_view name) {
    // A configured name finds its device even when it has no stack (after a removal).
    if (Device* device = findTargetLocked(name); device && !AllDigits(name))
        return device;
    const std::string object = resolveLocked(name);
    nt::System& system = *system_;
    const PDEVICE_OBJECT named = system.findDevice(object);
    for (Device& device : devices_) {
        // Both sides can be null, for an unknown name and for a device without a stack; without
        // the null test those two would match.
        if (named != nullptr && named == deviceObject(device))
            return &device;
    }
    for (const auto& info : system.interfaces()) {
        if (!SameText(info.link, object))
            continue;
        for (Device& device : devices_)
            if (device.pdo == info.pdo)
                return &device;
    }
    // This can only help a name made of digits, as the lookup at the top has already failed for
    // the others.
    return findTargetLocked(name);
}

} // namespace kilnar_host
