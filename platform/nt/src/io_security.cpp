// Device security: who may open a device object, checked when a handle is opened.
#include <unistd.h>

#include "io_state.h"

namespace nt {

bool DeviceSecurity::allows(const AccessToken* token) const {
    if (token == nullptr || token->uid == 0 || token->uid == uint32_t(geteuid()))
        return true;
    // The class of the caller: owner, else group, else others; no fall-through to a wider one.
    const uint32_t shift = token->uid == owner ? 6 : token->inGroup(group) ? 3 : 0;
    const uint32_t readWrite = 06u << shift;
    return (mode & readWrite) == readWrite;
}

std::optional<DeviceSecurity> SecurityOf(PDEVICE_OBJECT device) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    for (PDEVICE_OBJECT at = device; at != nullptr;) {
        auto* state = FindDeviceLocked(io, at);
        if (state == nullptr)
            return std::nullopt;
        if (state->security)
            return state->security;
        at = state->attachedTo;
    }
    return std::nullopt;
}

void System::setDeviceSecurity(PDEVICE_OBJECT device, const DeviceSecurity& security) {
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    if (auto* state = FindDeviceLocked(io, device))
        state->security = security;
}

bool System::mayOpen(std::string_view name, const AccessToken* token) const {
    PDEVICE_OBJECT device = ReferenceDeviceByName(name);
    if (device == nullptr)
        return false;
    const auto security = SecurityOf(device);
    ObDereferenceObject(device);
    return !security || security->allows(token);
}

} // namespace nt
