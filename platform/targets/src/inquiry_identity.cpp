/*
 * Asks a unit for its standard INQUIRY data through its own execute and splits the reply into
 * identity fields. The identity is written only once the reply has passed every check, so a failed
 * call leaves it untouched.
 */
#include "inquiry_identity.h"

#include <string>

namespace targets {
namespace {

std::string Trimmed(const uint8_t* field, size_t length) {
    std::string text(reinterpret_cast<const char*>(field), length);
    // Only the end is trimmed, since the fields are padded there: "DISK    " becomes "DISK".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

} // namespace

bool AskIdentity(scsiport::ScsiTarget& unit, scsiport::InquiryIdentity& identity) {
    // Byte 4 is the allocation length and must agree with the size of data below.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    scsiport::ScsiCommand command;
    command.cdb = inquiry;
    command.direction = scsiport::DataDirection::In;
    command.data = data;
    const scsiport::ScsiOutcome outcome = unit.execute(command);
    if (outcome.failure != scsiport::TransportFailure::None || outcome.status != 0 ||
        outcome.bytesMoved < sizeof data)
        return false;
    identity.peripheralType = data[0] & 0x1F;
    identity.removable = (data[1] & 0x80) != 0;
    identity.vendor = Trimmed(data + 8, 8);
    identity.product = Trimmed(data + 16, 16);
    identity.revision = Trimmed(data + 32, 4);
    return true;
}

} // namespace targets
