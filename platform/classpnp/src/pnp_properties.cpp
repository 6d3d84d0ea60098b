// Device properties and instance paths of SCSI logical units.
//
// Strings are UTF-16 with a terminating NUL (REG_SZ); ID lists are REG_MULTI_SZ (each ID
// NUL-terminated, then one more NUL). BusNumber is the unit's path id, Address is
// (target id << 8) | lun, both as a ULONG.
#include "pnp_properties.h"

#include <cstring>

#include "nt/system.h"

namespace pnp::detail {

namespace {

// The inquiry field without its trailing blanks, inner blanks as '_'.
std::string PathField(const std::string& value) {
    // For "DVD RAM  " the last non-blank is at index 6, so 7 characters remain and the result is
    // "DVD_RAM". An all-blank field gives npos, which wraps to 0 when 1 is added and yields an
    // empty string.
    std::string field = value.substr(0, value.find_last_not_of(' ') + 1);
    for (char& c : field)
        if (c == ' ')
            c = '_';
    return field;
}

// Cuts like PathField but keeps inner blanks, as the result is shown to people.
std::string Trimmed(const std::string& value) {
    return value.substr(0, value.find_last_not_of(' ') + 1);
}

// Copies the code units in host byte order and adds no terminator; callers append it first.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> bytes(text.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// "SCSI" becomes 5 code units with its NUL, so 10 bytes.
std::vector<uint8_t> StringValue(const std::string& text) {
    std::u16string wide = nt::ToUtf16(text);
    wide.push_back(u'\0');
    return Utf16Bytes(wide);
}

// {"A", "BC"} becomes A, NUL, B, C, NUL, NUL: 6 code units or 12 bytes. An empty list gives just
// the closing NUL.
std::vector<uint8_t> MultiStringValue(const std::vector<std::string>& items) {
    std::u16string wide;
    for (const auto& item : items) {
        wide += nt::ToUtf16(item);
        wide.push_back(u'\0');
    }
    wide.push_back(u'\0');
    return Utf16Bytes(wide);
}

// The bytes keep the host's order: 0x301 is stored as 01 03 00 00 on a little-endian machine.
std::vector<uint8_t> UlongValue(ULONG value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

} // namespace

// With type name Disk, vendor "ABC", product "Model 1", port 2, path 0, target 3 and lun 1 this
// gives SCSI\Disk&Ven_ABC&Prod_Model_1\2&0&3&1. The address part keeps two identical units apart.
std::string InstancePath(const scsiport::ScsiBus::Unit& unit) {
    const auto& id = unit.identity;
    const auto& a = unit.address;
    return "SCSI\\" + scsiport::ScsiBus::deviceTypeName(id.peripheralType) + "&Ven_" +
           PathField(id.vendor) + "&Prod_" + PathField(id.product) + "\\" + std::to_string(a.port) +
           "&" + std::to_string(a.path) + "&" + std::to_string(a.target) + "&" +
           std::to_string(a.lun);
}

// Everything is stored under unit.pdo, the object that IoGetDeviceProperty callers must pass.
void RecordProperties(const scsiport::ScsiBus::Unit& unit,
                      const std::vector<std::string>& hardwareIds) {
    nt::System& system = nt::System::current();
    const auto& id = unit.identity;
    const auto& a = unit.address;
    const std::string type = scsiport::ScsiBus::deviceTypeName(id.peripheralType);
    const std::string name = Trimmed(id.vendor) + " " + Trimmed(id.product);

    system.setDeviceProperty(unit.pdo, DevicePropertyHardwareID, MultiStringValue(hardwareIds));
    // Ordered from the specific to the general: the type's ID first, then the catch-all.
    system.setDeviceProperty(unit.pdo, DevicePropertyCompatibleIDs,
                             MultiStringValue({"SCSI\\" + type, "SCSI\\RAW"}));
    system.setDeviceProperty(unit.pdo, DevicePropertyFriendlyName,
                             StringValue(name + " SCSI " + type + " Device"));
    system.setDeviceProperty(unit.pdo, DevicePropertyDeviceDescription, StringValue(name));
    system.setDeviceProperty(unit.pdo, DevicePropertyLocationInformation,
                             StringValue("Bus Number " + std::to_string(a.path) + ", Target Id " +
                                         std::to_string(a.target) + ", LUN " +
                                         std::to_string(a.lun)));
    system.setDeviceProperty(unit.pdo, DevicePropertyEnumeratorName, StringValue("SCSI"));
    system.setDeviceProperty(unit.pdo, DevicePropertyBusNumber, UlongValue(a.path));
    // Target 3 and lun 1 give 3 << 8 | 1 = 0x301, or 769. The shift binds before the OR, and the
    // two parts stay separate as long as lun fits in 8 bits.
    system.setDeviceProperty(unit.pdo, DevicePropertyAddress,
                             UlongValue(ULONG(a.target) << 8 | a.lun));
}

} // namespace pnp::detail
