// Device interfaces: symbolic links registered per interface class on a physical device
// object, enabled and disabled by its drivers, enumerated by clients.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io_state.h"

using namespace nt;

namespace nt {

namespace {

// A pool copy of `text` for a driver to free with RtlFreeUnicodeString.
bool MakePoolString(const std::string& text, UNICODE_STRING& out) {
    std::u16string wide = ToUtf16(text);
    // Both lengths are in bytes and only MaximumLength counts the terminator: a text of 10 UTF-16
    // units takes 22 bytes, with Length 20 and MaximumLength 22. When the allocation fails, `out`
    // is left untouched.
    size_t bytes = (wide.size() + 1) * sizeof(char16_t);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kRtlStringTag));
    if (!buffer)
        return false;
    std::memcpy(buffer, wide.c_str(), bytes);
    out.Buffer = buffer;
    out.Length = USHORT(wide.size() * sizeof(char16_t));
    out.MaximumLength = USHORT(bytes);
    return true;
}

std::string LinkFor(const std::string& instancePath, const GUID& guid,
                    PUNICODE_STRING referenceString) {
    std::string link = "\\??\\" + instancePath;
    std::replace(link.begin() + 4, link.end(), '\\', '#');
    link += "#" + GuidToString(guid);
    if (referenceString && referenceString->Length > 0)
        link += "\\" + ToUtf8(*referenceString);
    return link;
}

} // namespace

} // namespace nt

// The device is looked up twice because the lock is dropped while the string is allocated. On
// failure the caller's string is empty and there is nothing to free.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    *SymbolicLinkName = UNICODE_STRING{0, 0, nullptr};
    IoState& io = Io();
    std::string instancePath;
    {
        std::lock_guard guard(io.lock);
        auto* state = FindDeviceLocked(io, PhysicalDeviceObject);
        if (!state || state->deleted || state->instancePath.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        instancePath = state->instancePath;
    }
    if (ShouldFail(kInterfaceRegisterTag))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::string link = LinkFor(instancePath, *InterfaceClassGuid, ReferenceString);
    if (!MakePoolString(link, *SymbolicLinkName))
        return STATUS_INSUFFICIENT_RESOURCES;

    std::lock_guard guard(io.lock);
    auto* state = FindDeviceLocked(io, PhysicalDeviceObject);
    // The device may have been deleted while the lock was free. The string made in the meantime is
    // then released here, since the caller is told of a failure.
    if (!state || state->deleted) {
        RtlFreeUnicodeString(SymbolicLinkName);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool known = std::any_of(io.interfaces.begin(), io.interfaces.end(),
                             [&](const InterfaceRecord& r) { return NamesEqual(r.link, link); });
    // Registering the same interface again returns the same link and keeps the existing record,
    // enabled or not. A new record starts disabled and stays so until IoSetDeviceInterfaceState
    // turns it on.
    if (!known)
        io.interfaces.push_back(
            InterfaceRecord{link, *InterfaceClassGuid, false, PhysicalDeviceObject});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (ShouldFail(kInterfaceStateTag))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::string link = ToUtf8(*SymbolicLinkName);
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    // Registration keeps links unique, so the first match is the only one.
    for (auto& record : io.interfaces) {
        if (NamesEqual(record.link, link)) {
            record.enabled = Enable != FALSE;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Collects the links of one class, narrowed to one device when PhysicalDeviceObject is given, into
// a single pool block that passes to the caller. Disabled interfaces are left out unless the flag
// asks for them. No match is still a success.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList) {
    *SymbolicLinkList = nullptr;
    std::u16string list;
    {
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        for (const auto& record : io.interfaces) {
            if (!(record.guid == *InterfaceClassGuid))
                continue;
            if (PhysicalDeviceObject && record.pdo != PhysicalDeviceObject)
                continue;
            if (!record.enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))
                continue;
            list += ToUtf16(record.link);
            list.push_back(u'\0');
        }
    }
    // REG_MULTI_SZ: an empty string ends the list (an empty list is just that).
    list.push_back(u'\0');
    // An empty list still gets two terminators, four bytes in all. A list with the single link
    // "ab" holds a, b and two terminators, eight bytes.
    if (list.size() == 1)
        list.push_back(u'\0');
    size_t bytes = list.size() * sizeof(char16_t);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kInterfaceListTag));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, list.data(), bytes);
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

namespace nt {

// The records are copied under the lock, so the result is a snapshot that later changes do not
// touch. A null filter selects all classes.
std::vector<InterfaceInfo> System::interfaces(const GUID* filter) const {
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    std::vector<InterfaceInfo> result;
    for (const auto& record : io.interfaces)
        if (!filter || record.guid == *filter)
            result.push_back(InterfaceInfo{record.link, record.guid, record.enabled, record.pdo});
    return result;
}

// Has to come before the device's first interface is registered, as registration refuses an empty
// path. Links made earlier keep the old path, and an unknown device is ignored.
void System::setInstancePath(PDEVICE_OBJECT pdo, const std::string& instancePath) {
    IoState& io = *impl_->io;
    std::lock_guard guard(io.lock);
    if (auto* state = FindDeviceLocked(io, pdo))
        state->instancePath = instancePath;
}

} // namespace nt
