// READ DVD STRUCTURE: the physical format information of a DVD and the list of the formats
// the drive gives for the disc in it.
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

// Format 00h (physical format information of layer 0) and FFh (the formats offered), on DVD
// media only: a CD or a BD has no DVD structure.
ScsiOutcome Impl::readDvdStructure(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPhysicalFormat = 0x00, kFormatList = 0xFF;
    constexpr int64_t kFirstDataSector = 0x030000;
    const uint8_t mediaType = c.cdb[1] & 0x0F; // 0: DVD
    const uint8_t layer = c.cdb[6];
    const uint8_t format = c.cdb[7];
    const bool dvd = disc->geometry().family == detail::MediumFamily::Dvd;
    if (mediaType != 0 || (format != kPhysicalFormat && format != kFormatList))
        return Check(sense::kInvalidFieldInCdb);
    if (format == kFormatList) {
        std::vector<uint8_t> out{0, 0, 0, 0};
        if (dvd)
            out.insert(out.end(), {kPhysicalFormat, 0x40, 0x08, 0x04}); // readable, 2052 bytes
        out.insert(out.end(), {kFormatList, 0x40, 0x00, 0x04});
        detail::Put16(out, 0, uint32_t(out.size() - 2));
        return detail::DataIn(c, out, detail::Get16(c.cdb, 8));
    }
    if (!dvd)
        return Check(sense::kIncompatibleMedium);
    if (layer != 0)
        return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> out(4 + 2048);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    const auto& medium = disc->geometry();
    uint8_t* info = out.data() + 4;
    info[0] = medium.bookType; // book type and part version
    info[1] = 0x0F;            // 120 mm; no maximum rate given
    info[2] = medium.blankable || medium.overwritable ? 0x04 : 0x02; // one layer; rewritable
    info[3] = 0x00; // 0.267 um per bit, 0.74 um per track
    detail::Put32(out, 8, uint32_t(kFirstDataSector));
    detail::Put32(out, 12, uint32_t(kFirstDataSector + disc->geometry().endLba - 1));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 8));
}

} // namespace targets
