// READ DVD STRUCTURE and SEND DVD STRUCTURE: the physical format information of each layer of
// a DVD, a dual-layer disc's layer boundary (format 20h), a DVD-R DL's shifted middle area and
// jump interval (21h, 22h), and the list of the formats the drive gives for the disc in it. A
// CD or a BD has no DVD structure. The layer boundary may be set while the disc is blank: the
// disc then holds twice the blocks of its layer 0 (opposite track path: layer 1 as long).
// Layer jump recording is not offered, so the jump interval is always 0.
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint8_t kPhysicalFormat = 0x00, kLayerBoundary = 0x20, kShiftedMiddleArea = 0x21,
                  kJumpIntervalSize = 0x22, kFormatList = 0xFF;
constexpr int64_t kFirstDataSector = 0x030000;
constexpr uint8_t kReadable = 0x40, kSendable = 0x80;
constexpr uint8_t kInitStatus = 0x80; // the layer boundary was set by the host

struct Offered {
    uint8_t format;
    uint8_t access;
    uint16_t length; // of the structure, without its 4-byte header
};

std::vector<Offered> FormatsOf(const detail::Disc& disc) {
    const auto& m = disc.geometry();
    std::vector<Offered> formats;
    if (m.family != detail::MediumFamily::Dvd)
        return formats;
    formats.push_back({kPhysicalFormat, kReadable, 2048});
    if (m.layer0Blocks != 0) {
        const bool blank = disc.tracks().empty();
        formats.push_back({kLayerBoundary, uint8_t(kReadable | (blank ? kSendable : 0)), 8});
        if (m.kind == MediumKind::DvdMinusRDl) {
            formats.push_back({kShiftedMiddleArea, kReadable, 8});
            formats.push_back({kJumpIntervalSize, kReadable, 8});
        }
    }
    return formats;
}

bool Offers(const detail::Disc& disc, uint8_t format) {
    for (const Offered& o : FormatsOf(disc))
        if (o.format == format)
            return true;
    return false;
}

// The physical format information of `layer`. A dual-layer disc has an opposite track path:
// layer 1's sectors are numbered as the complement of layer 0's at the same radius, so its
// data area ends at the complement of layer 0's first sector.
std::vector<uint8_t> PhysicalFormat(const detail::Disc& disc) {
    const auto& m = disc.geometry();
    std::vector<uint8_t> out(4 + 2048);
    uint8_t* info = out.data() + 4;
    info[0] = m.bookType; // book type and part version
    info[1] = 0x0F;       // 120 mm; no maximum rate given
    const uint8_t layerType = m.blankable || m.overwritable ? 0x04 : 0x02; // rewritable
    const bool dual = m.layer0Blocks != 0;
    info[2] = uint8_t((dual ? 0x20 | 0x10 : 0) | layerType); // two layers, opposite track path
    info[3] = 0x00;                                          // 0.267 um per bit, 0.74 um per track
    detail::Put32(out, 8, uint32_t(kFirstDataSector));
    if (dual) {
        detail::Put32(out, 12, uint32_t(~kFirstDataSector & 0xFFFFFF));
        detail::Put32(out, 16, uint32_t(kFirstDataSector + disc.layer0Blocks() - 1));
    } else {
        detail::Put32(out, 12, uint32_t(kFirstDataSector + m.endLba - 1));
    }
    return out;
}

} // namespace

ScsiOutcome Impl::readDvdStructure(const ScsiCommand& c, Lock&) {
    const uint8_t mediaType = c.cdb[1] & 0x0F; // 0: DVD
    const uint8_t layer = c.cdb[6];
    const uint8_t format = c.cdb[7];
    const bool dvd = disc->geometry().family == detail::MediumFamily::Dvd;
    if (mediaType != 0)
        return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> out{0, 0, 0, 0};
    if (format == kFormatList) {
        for (const Offered& o : FormatsOf(*disc))
            out.insert(out.end(), {o.format, o.access, uint8_t(o.length >> 8), uint8_t(o.length)});
        out.insert(out.end(), {kFormatList, kReadable, 0x00, 0x04});
    } else if (!dvd) {
        return Check(format == kPhysicalFormat ? sense::kIncompatibleMedium
                                               : sense::kInvalidFieldInCdb);
    } else if (!Offers(*disc, format) || layer > (disc->geometry().layer0Blocks ? 1 : 0)) {
        return Check(sense::kInvalidFieldInCdb);
    } else if (format == kPhysicalFormat) {
        out = PhysicalFormat(*disc);
    } else {
        out.resize(4 + 8);
        if (format == kLayerBoundary || format == kShiftedMiddleArea) {
            out[4] = disc->layerBreakSet() ? kInitStatus : 0;
            detail::Put32(out, 8, uint32_t(disc->layer0Blocks()));
        } // the jump interval: none
    }
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 8));
}

// Format 20h: layer 0's blocks, rounded up to whole ECC blocks, at most the medium's own.
ScsiOutcome Impl::sendDvdStructure(const ScsiCommand& c, Lock&) {
    constexpr size_t kListLength = 4 + 8;
    const uint8_t format = c.cdb[7];
    const size_t length = detail::Get16(c.cdb, 8);
    const auto& m = disc->geometry();
    if (m.family != detail::MediumFamily::Dvd || format != kLayerBoundary || m.layer0Blocks == 0)
        return Check(sense::kInvalidFieldInCdb);
    if (length < kListLength || c.data.size() < kListLength)
        return Check(sense::kParameterListLengthError);
    if (!disc->tracks().empty())
        return Check(sense::kCommandSequenceError); // the layers are laid out once recorded
    const int64_t unit = m.recordingUnit;
    const int64_t asked = detail::Get32(c.data, 8);
    const int64_t blocks = (asked + unit - 1) / unit * unit;
    if (asked == 0 || blocks > m.layer0Blocks)
        return Check(sense::kInvalidFieldInParameterList);
    if (!disc->setLayerBreak(blocks) || !disc->sync())
        return Check(sense::kWriteError);
    return scsiport::Good(uint32_t(kListLength));
}

} // namespace targets
