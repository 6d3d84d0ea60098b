// GET CONFIGURATION: the drive's profiles (the current one flagged) and its features, each
// current when the disc in the drive is of a kind, and in a state, it applies to.
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

// Every profile the drive knows, most capable first.
constexpr uint16_t kProfiles[] = {
    0x0043, // BD-RE
    0x0041, // BD-R sequential recording
    0x0040, // BD-ROM
    0x002B, // DVD+R dual layer
    0x001B, // DVD+R
    0x001A, // DVD+RW
    0x0015, // DVD-R dual layer, sequential recording
    0x0014, // DVD-RW sequential recording
    0x0013, // DVD-RW restricted overwrite
    0x0011, // DVD-R sequential recording
    0x0010, // DVD-ROM
    0x000A, // CD-RW
    0x0009, // CD-R
    0x0008, // CD-ROM
};

struct Feature {
    uint16_t code;
    bool current;
    std::vector<uint8_t> data; // after the 4-byte feature header
    uint8_t version = 0;
    bool persistent = false;
};

std::vector<uint8_t> Be32Bytes(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The state of the disc in the drive that decides which features are current.
struct DiscView {
    MediumKind kind = MediumKind::None;
    const detail::MediumGeometry* medium = nullptr;
    bool writable = false;   // blank or appendable, or formatted for overwriting
    bool recorded = false;   // holds something to read
    bool overwrite = false;  // formatted for overwriting
    bool sequential = false; // writable in sequence at a next writable address
    bool spares = false;     // formatted with spare areas (a BD's defect management)
    bool pseudoOverwrite = false;
    bool formattable = false; // FORMAT UNIT would format it now
};

DiscView ViewOf(const Impl& r) {
    DiscView v;
    if (!r.mediumPresent())
        return v;
    const detail::Disc& disc = *r.disc;
    v.kind = disc.kind();
    v.medium = &disc.geometry();
    const DiscStatus status = disc.status();
    v.overwrite = disc.overwriting();
    v.sequential = !v.overwrite && status != DiscStatus::Closed && !v.medium->formatBeforeWrite;
    v.writable = v.sequential || v.overwrite;
    v.recorded = v.overwrite || status != DiscStatus::Blank;
    const auto& format = disc.formatting();
    v.spares = v.medium->isBd() && format && format->blocks < v.medium->endLba;
    v.pseudoOverwrite = v.kind == MediumKind::BdR && format && detail::WithPseudoOverwrite(*format);
    // A BD-R takes its spare areas while it is blank, once.
    v.formattable = v.medium->formattable &&
                    (v.medium->overwritable || (status == DiscStatus::Blank && !format));
    return v;
}

std::vector<Feature> Features(const Impl& r) {
    const DiscView v = ViewOf(r);
    const auto family = v.medium ? v.medium->family : detail::MediumFamily::Cd;
    const bool cd = v.medium && family == detail::MediumFamily::Cd;
    const bool dvd = v.medium && family == detail::MediumFamily::Dvd;
    const bool bd = v.medium && family == detail::MediumFamily::Bd;
    const auto is = [&](MediumKind kind) { return v.kind == kind; };
    const uint16_t currentProfile = r.currentProfile();

    std::vector<uint8_t> profiles;
    for (const uint16_t profile : kProfiles)
        profiles.insert(profiles.end(), {uint8_t(profile >> 8), uint8_t(profile),
                                         uint8_t(profile == currentProfile ? 1 : 0), 0});
    const uint8_t unit = uint8_t(v.medium ? v.medium->recordingUnit : 1);
    const uint8_t tao = uint8_t((r.config.underrunProtection ? 0x40 : 0) | 0x04 | 0x02);
    const uint8_t dvdMinus = uint8_t((r.config.underrunProtection ? 0x40 : 0) | 0x08 | 0x04 | 0x02);
    // Incremental streaming: data block types 0, 2, 3, 8, 9, 10, 11; one link size (7 blocks
    // on CD, 16 on DVD).
    const uint8_t linkSize = dvd ? 16 : 7;
    const uint8_t incrementalBuf = r.config.underrunProtection ? 0x01 : 0;
    std::vector<uint8_t> randomWritable =
        Be32Bytes(uint32_t(v.medium && r.disc->overwriting() ? r.disc->capacity() - 1 : 0));
    randomWritable.insert(randomWritable.end(), {0, 0, 0x08, 0, 0, unit, 0x01, 0});
    // BD class 0 bitmaps (a bit per version): BD-RE versions 1 and 2, BD-R and BD-ROM 1.
    std::vector<uint8_t> bdRead(28, 0);
    bdRead[5] = 0x06;  // BD-RE class 0
    bdRead[13] = 0x02; // BD-R class 0
    bdRead[21] = 0x02; // BD-ROM class 0
    std::vector<uint8_t> bdWrite(20, 0);
    bdWrite[5] = 0x06;
    bdWrite[13] = 0x02;
    return {
        {0x0000, true, profiles, 0, true},
        {0x0001, true, {0, 0, 0, 1, 0x01, 0, 0, 0}, 2, true}, // core: SCSI, DBE
        {0x0002, true, {0x02, 0, 0, 0}, 1, true}, // morphing: operational change events, polled
        {0x0003, true, {uint8_t(0x20 | 0x08 | 0x01), 0, 0, 0}, 0, true}, // tray, eject, lock
        {0x0010, v.recorded, {0, 0, 0x08, 0, 0, unit, 0, 0}},
        {0x001E, cd, {0x01, 0, 0, 0}, 1}, // CD read: READ CD, READ CD MSF, CD-TEXT in the TOC
        {0x001F, dvd, {}},
        // random writable: the last LBA, 2048-byte blocks, the blocking, PP
        {0x0020, v.overwrite && !v.medium->alignedOverwrite, randomWritable, 1},
        {0x0021,
         v.sequential && !is(MediumKind::DvdPlusR) && !is(MediumKind::DvdPlusRDl) && !bd,
         {0x0F, 0x0D, incrementalBuf, 1, linkSize, 0, 0, 0},
         1},
        // formattable: BD certification (full and quick) and a format without spare areas
        {0x0023, v.formattable, {uint8_t(bd ? 0x0D : 0), 0, 0, 0, 0, 0, 0, 0}},
        {0x0024, v.spares, {0, 0, 0, 0}},                           // hardware defect management
        {0x0026, v.overwrite && v.medium->alignedOverwrite, {}},    // restricted overwrite
        {0x002A, is(MediumKind::DvdPlusRw), {0x01, 0x01, 0, 0}, 1}, // DVD+RW: write, quick start
        {0x002B, v.sequential && is(MediumKind::DvdPlusR), {0x01, 0, 0, 0}},
        // rigid restricted overwrite: the disc can be blanked
        {0x002C, v.overwrite && v.medium->alignedOverwrite, {0x01, 0, 0, 0}, 1},
        // track at once: BUF, test write, CD-RW; data types 0, 2, 3, 8, 9, 10, 11
        {0x002D, v.sequential && cd, {tao, 0, 0x0F, 0x0D}, 2},
        // DVD-R/-RW write: BUF, dual layer, test write, DVD-RW
        {0x002F,
         v.sequential && (is(MediumKind::DvdMinusR) || is(MediumKind::DvdMinusRw) ||
                          is(MediumKind::DvdMinusRDl)),
         {dvdMinus, 0, 0, 0},
         2},
        {0x0037, is(MediumKind::CdRw), {0, 0x02, 0, 0}}, // CD-RW media: subtype 1
        {0x0038, v.pseudoOverwrite, {0, 0, 0, 0}},       // BD-R pseudo-overwrite
        {0x003B, v.sequential && is(MediumKind::DvdPlusRDl), {0x01, 0, 0, 0}}, // DVD+R DL
        {0x0040, bd, bdRead, 1},
        {0x0041, bd && v.writable, bdWrite, 2},
        {0x0100, true, {}, 0, true},           // power management
        {0x0105, true, {0, 0, 0, 0}, 1, true}, // timeout: no group 3 time-outs
        // real-time streaming: stream writing, write speeds in GET PERFORMANCE, the speed
        // fields of page 2Ah, SET CD SPEED, READ BUFFER CAPACITY in blocks
        {0x0107, dvd || bd, {0x1F, 0, 0, 0}, 3},
    };
}

} // namespace

uint16_t Impl::currentProfile() const {
    if (!mediumPresent())
        return 0;
    const auto& medium = disc->geometry();
    return disc->overwriting() ? medium.formattedProfile : medium.profile;
}

ScsiOutcome Impl::getConfiguration(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kCurrent = 1;
    constexpr uint8_t kOne = 2;
    const uint8_t requestType = c.cdb[1] & 0x03;
    if (requestType > kOne)
        return Check(sense::kInvalidFieldInCdb);
    const uint16_t start = detail::Get16(c.cdb, 2);
    std::vector<uint8_t> out(8);
    detail::Put16(out, 6, currentProfile());
    for (const Feature& f : Features(*this)) {
        if (f.code < start || (requestType == kOne && f.code != start) ||
            (requestType == kCurrent && !f.current))
            continue;
        out.insert(out.end(),
                   {uint8_t(f.code >> 8), uint8_t(f.code),
                    uint8_t(f.version << 2 | (f.persistent ? 2 : 0) | (f.current ? 1 : 0)),
                    uint8_t(f.data.size())});
        out.insert(out.end(), f.data.begin(), f.data.end());
    }
    detail::Put32(out, 0, uint32_t(out.size() - 4));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
