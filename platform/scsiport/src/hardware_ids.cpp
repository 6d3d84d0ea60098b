// Hardware IDs and device type names from a unit's inquiry identity.
#include <string>
#include <vector>

#include "scsiport/bus.h"

namespace scsiport {

namespace {

// The field cut or padded with '_' to its inquiry width; blanks, control characters,
// non-ASCII and commas become '_'.
std::string IdField(const std::string& value, size_t width) {
    std::string field = value.substr(0, width);
    // Padding uses blanks, which the loop below turns into '_' together with blanks inside the
    // value, so "DARID" at width 8 becomes "DARID___".
    if (field.size() < width)
        field.append(width - field.size(), ' ');
    for (char& c : field) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',')
            c = '_';
    }
    return field;
}

} // namespace

// The returned names become part of the hardware IDs, so changing a string here changes the IDs
// built from it. The value is matched whole, without masking: 0x0A or 0x25 gives "Other".
std::string ScsiBus::deviceTypeName(uint8_t peripheralType) {
    switch (peripheralType) {
    case 0x00:
        return "Disk";
    case 0x01:
        return "Sequential";
    case 0x02:
        return "Printer";
    case 0x03:
        return "Processor";
    case 0x04:
        return "Worm";
    case 0x05:
        return "CdRom";
    case 0x06:
        return "Scanner";
    case 0x07:
        return "Optical";
    case 0x08:
        return "Changer";
    case 0x09:
        return "Net";
    default:
        return "Other";
    }
}

// Type 0x05, "KILNAR", "EMULATED RECORDER" and "1.00" give
// "SCSI\CdRomKILNAR__EMULATED_RECORDE1.00" first and "GenCdRom" last.
std::vector<std::string> ScsiBus::hardwareIds(const InquiryIdentity& identity) {
    const std::string type = deviceTypeName(identity.peripheralType);
    const std::string vendor = IdField(identity.vendor, 8);
    const std::string product = IdField(identity.product, 16);
    const std::string revision = IdField(identity.revision, 4);
    // The field is already padded to four characters, so there is a first one even for an empty
    // revision, which yields "_".
    const std::string revision1 = revision.substr(0, 1);
    return {
        "SCSI\\" + type + vendor + product + revision,
        "SCSI\\" + type + vendor + product,
        "SCSI\\" + type + vendor,
        "SCSI\\" + vendor + product + revision1,
        vendor + product + revision1,
        "Gen" + type,
    };
}

} // namespace scsiport
