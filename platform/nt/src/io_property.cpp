// Device properties that plug and play keeps for a physical device object.
#include <cstring>

#include "io_state.h"

using namespace nt;

namespace nt {

// Adds or replaces one property under the I/O lock, which IoGetDeviceProperty holds while it
// copies, so a reader gets the old bytes or the new ones, never a mix. For a device without a
// record the value is dropped silently.
void System::setDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                               std::vector<uint8_t> value) {
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    if (auto* state = FindDeviceLocked(io, pdo))
        state->properties[property] = std::move(value);
}

} // namespace nt

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    auto* state = FindDeviceLocked(io, DeviceObject);
    if (!state || state->deleted || state->instancePath.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    auto it = state->properties.find(DeviceProperty);
    if (it == state->properties.end())
        return STATUS_INVALID_PARAMETER_2;
    const std::vector<uint8_t>& value = it->second;
    *ResultLength = ULONG(value.size());
    // The needed size is already in *ResultLength, so a caller may ask with length 0: a 10-byte
    // value gives STATUS_BUFFER_TOO_SMALL and 10.
    if (BufferLength < value.size())
        return STATUS_BUFFER_TOO_SMALL;
    // An empty value succeeds without PropertyBuffer being touched.
    if (!value.empty())
        std::memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}
