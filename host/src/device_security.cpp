/*
 * Turns the owner, group and mode given in settings into the numeric ids and mode bits of an
 * nt::DeviceSecurity. DeviceSecurityOf builds the whole value from a device's settings and the
 * host's defaults, while WithRecordedSecurity takes a finished value and replaces just the parts a
 * record sets. Both look names up in the system's user and group databases, and an unknown name
 * ends the call with a HostError that names the device.
 */
#include "device_security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "kilnar_host/host.h"

namespace kilnar_host {
namespace {

// Empty text does not count as a number, so it goes to the name lookup and not to std::stoul,
// which throws on it.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

uint32_t UserId(const std::string& name, const std::string& device) {
    if (AllDigits(name))
        return uint32_t(std::stoul(name));
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw HostError("device " + device + ": the owner \"" + name + "\" does not exist");
    return found->pw_uid;
}

uint32_t GroupId(const std::string& name, const std::string& device) {
    if (AllDigits(name))
        return uint32_t(std::stoul(name));
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw HostError("device " + device + ": the group \"" + name + "\" does not exist");
    return found->gr_gid;
}

} // namespace

nt::DeviceSecurity DeviceSecurityOf(const HostConfig& host, const DeviceConfig& device) {
    nt::DeviceSecurity security;
    security.owner = UserId(device.owner.value_or(host.deviceOwner), device.name);
    // An empty group set on the device itself still counts as set: it skips both defaults and ends
    // at getegid().
    const std::string group =
        device.group.value_or(!host.deviceGroup.empty() ? host.deviceGroup : host.socketGroup);
    security.group = group.empty() ? uint32_t(getegid()) : GroupId(group, device.name);
    security.mode = device.mode.value_or(host.deviceMode);
    return security;
}

nt::DeviceSecurity WithRecordedSecurity(nt::DeviceSecurity configured,
                                        const RecordedSecurity& record, const std::string& device) {
    if (record.owner)
        configured.owner = UserId(*record.owner, device);
    if (record.group)
        configured.group = GroupId(*record.group, device);
    // Keeps the nine permission bits alone: a recorded 01660 becomes 0660.
    if (record.mode)
        configured.mode = *record.mode & 0777;
    return configured;
}

} // namespace kilnar_host
