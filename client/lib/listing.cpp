// Devices, device interfaces and volumes, as the host lists them.
#include "client_state.h"
#include "json_views.h"

namespace kilnar {

// A refusal and a reply that does not parse both throw, so an empty list means the host reported
// no devices.
std::vector<DeviceInfo> Client::devices() {
    const auto reply = state_->connection.request(wire::Op::Devices, {});
    if (!Succeeded(reply.prefix.status))
        throw Error("the host refused the device list: " + detail::StatusText(reply.prefix.status));
    auto r = reply.fields();
    std::string json;
    if (!r.string(json))
        throw Error("malformed device list from the host");
    detail::ExpectFieldsEnd(r, "device list");
    return detail::ParseDevices(json);
}

std::vector<InterfaceLink> Client::interfaces(const KilnarInterfaceGuid& guid) {
    wire::Writer w;
    // The first three parts go out little-endian, so a data1 of 0x12345678 is sent as 78 56 34 12.
    // data4 follows as plain bytes with no count in front.
    w.u32(guid.data1).u16(guid.data2).u16(guid.data3).raw(guid.data4);
    const auto reply = state_->connection.request(wire::Op::Interfaces, w.data());
    if (!Succeeded(reply.prefix.status))
        throw Error("the host refused the interface list: " +
                    detail::StatusText(reply.prefix.status));
    auto r = reply.fields();
    uint32_t count = 0;
    if (!r.u32(count))
        throw Error("malformed interface list from the host");
    std::vector<InterfaceLink> links;
    // Nothing is reserved from count, so the list grows just as entries are read. A count of 10
    // with 3 entries present throws at the fourth.
    for (uint32_t i = 0; i < count; ++i) {
        InterfaceLink link;
        uint8_t enabled = 0;
        if (!r.string(link.link) || !r.u8(enabled))
            throw Error("malformed interface list from the host");
        // Any byte other than 0 counts as enabled.
        link.enabled = enabled != 0;
        links.push_back(std::move(link));
    }
    detail::ExpectFieldsEnd(r, "interface list");
    return links;
}

// Follows the same steps as interfaces(): status first, then the count, then the entries, then the
// check that the fields end there.
std::vector<VolumeInfo> Client::volumes() {
    const auto reply = state_->connection.request(wire::Op::Volumes, {});
    if (!Succeeded(reply.prefix.status))
        throw Error("the host refused the volume list: " + detail::StatusText(reply.prefix.status));
    auto r = reply.fields();
    uint32_t count = 0;
    if (!r.u32(count))
        throw Error("malformed volume list from the host");
    std::vector<VolumeInfo> volumes;
    for (uint32_t i = 0; i < count; ++i) {
        VolumeInfo volume;
        uint8_t letter = 0;
        // Here the single byte comes before the string, the reverse of an interface entry, and the
        // reads must keep that order.
        if (!r.u8(letter) || !r.string(volume.path))
            throw Error("malformed volume list from the host");
        // The byte is passed on as it came, with no check that it is a letter.
        volume.letter = char(letter);
        volumes.push_back(std::move(volume));
    }
    detail::ExpectFieldsEnd(r, "volume list");
    return volumes;
}

} // namespace kilnar
