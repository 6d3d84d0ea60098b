// Commands about the unit rather than the disc: TEST UNIT READY, REQUEST SENSE, INQUIRY,
// START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, GET CONFIGURATION, GET EVENT STATUS
// NOTIFICATION.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

ScsiOutcome detail::DataIn(const ScsiCommand& command, std::span<const uint8_t> response,
                           size_t allocation) {
    const size_t n = std::min({allocation, command.data.size(), response.size()});
    std::copy_n(response.begin(), n, command.data.begin());
    return scsiport::Good(uint32_t(n));
}

ScsiOutcome Impl::testUnitReady(const ScsiCommand&, Lock&) {
    return scsiport::Good();
}

// Sense is delivered with each failing command (autosense); REQUEST SENSE reports what holds
// now: a pending unit attention (which it clears), no medium, or nothing.
ScsiOutcome Impl::requestSense(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kDescriptorFormat = 0x01;
    if (c.cdb[1] & kDescriptorFormat)
        return Check(sense::kInvalidFieldInCdb);
    SenseCode current = sense::kNoSense;
    if (longWriteInProgress()) {
        current = sense::kLongWriteInProgress;
    } else if (attention) {
        current = *attention;
        attention.reset();
    } else if (!mediumPresent()) {
        current = sense::kMediumNotPresent;
    }
    const auto bytes = scsiport::MakeSense(current.key, current.asc, current.ascq);
    return detail::DataIn(c, bytes, c.cdb[4]);
}

namespace {

std::string Padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Device identification: a T10 vendor ID designator (vendor, product, serial) and an NAA
// locally assigned identifier from the serial, both of the logical unit.
void AppendDeviceIdentification(std::vector<uint8_t>& page, const RecorderConfig& config,
                                const std::string& serial) {
    constexpr uint8_t kAscii = 0x02, kBinary = 0x01;
    constexpr uint8_t kT10VendorId = 0x01, kNaa = 0x03; // association: the logical unit
    const std::string t10 = Padded(config.vendor, 8) + Padded(config.product, 16) + serial;
    page.insert(page.end(), {kAscii, kT10VendorId, 0, uint8_t(t10.size())});
    page.insert(page.end(), t10.begin(), t10.end());
    uint64_t hash = 0xCBF29CE484222325ull; // FNV-1a of the serial
    for (const char ch : serial)
        hash = (hash ^ uint8_t(ch)) * 0x100000001B3ull;
    const uint64_t naa = uint64_t(0x3) << 60 | (hash & 0x0FFF'FFFF'FFFF'FFFFull);
    page.insert(page.end(), {kBinary, kNaa, 0, 8});
    for (int shift = 56; shift >= 0; shift -= 8)
        page.push_back(uint8_t(naa >> shift));
}

} // namespace

ScsiOutcome Impl::inquiry(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kVitalProductData = 0x01;
    constexpr uint8_t kSupportedPages = 0x00;
    constexpr uint8_t kSerialNumberPage = 0x80;
    constexpr uint8_t kDeviceIdentificationPage = 0x83;
    const size_t allocation = detail::Get16(c.cdb, 3);
    const uint8_t pageCode = c.cdb[2];
    if (c.cdb[1] & kVitalProductData) {
        std::vector<uint8_t> page{5, pageCode, 0, 0};
        if (pageCode == kSupportedPages) {
            page.insert(page.end(),
                        {kSupportedPages, kSerialNumberPage, kDeviceIdentificationPage});
        } else if (pageCode == kSerialNumberPage) {
            page.insert(page.end(), serial.begin(), serial.end());
        } else if (pageCode == kDeviceIdentificationPage) {
            AppendDeviceIdentification(page, config, serial);
        } else {
            return Check(sense::kInvalidFieldInCdb);
        }
        detail::Put16(page, 2, uint32_t(page.size() - 4));
        return detail::DataIn(c, page, allocation);
    }
    if (pageCode != 0)
        return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> data(36, ' ');
    data[0] = 5;    // CD/DVD device
    data[1] = 0x80; // removable
    data[2] = 0x05; // SPC-3
    data[3] = 0x02; // response data format
    data[4] = uint8_t(data.size() - 5);
    data[5] = data[6] = data[7] = 0;
    const auto put = [&](const std::string& text, size_t at, size_t width) {
        std::copy_n(text.begin(), std::min(text.size(), width), data.begin() + long(at));
    };
    put(config.vendor, 8, 8);
    put(config.product, 16, 16);
    put(config.revision, 32, 4);
    return detail::DataIn(c, data, allocation);
}

ScsiOutcome Impl::startStopUnit(const ScsiCommand& c, Lock& lock) {
    constexpr uint8_t kLoadEject = 0x02;
    constexpr uint8_t kStart = 0x01;
    const uint8_t operation = c.cdb[4];
    if (!(operation & kLoadEject))
        return scsiport::Good(); // spinning up or down changes nothing here
    if (operation & kStart) {
        if (trayOpen) {
            trayOpen = false;
            if (disc) {
                raiseAttention(sense::kMediumMayHaveChanged);
                mediaEvent = MediaEvent::NewMedia;
                operationalReport = OperationalReport::FeatureChange;
            }
        }
        return scsiport::Good();
    }
    if (removalPrevented)
        return Check(sense::kMediumRemovalPrevented);
    if (mediumPresent()) {
        drainBuffer(lock); // what the drive holds is burnt before the tray opens
        mediaEvent = MediaEvent::MediaRemoval;
        operationalReport = OperationalReport::FeatureChange;
    }
    trayOpen = true;
    buffer.discard();
    lossOfStreaming = false;
    return scsiport::Good();
}

ScsiOutcome Impl::preventAllowRemoval(const ScsiCommand& c, Lock&) {
    removalPrevented = (c.cdb[4] & 0x01) != 0;
    return scsiport::Good();
}

namespace {

constexpr uint16_t kProfileCdRom = 0x0008;
constexpr uint16_t kProfileDvdRom = 0x0010;

struct Feature {
    uint16_t code;
    bool current;
    std::vector<uint8_t> data; // after the 4-byte feature header
    uint8_t version = 0;
    bool persistent = false;
};

std::vector<Feature> Features(const Impl& r) {
    const bool present = r.mediumPresent();
    const MediumKind kind = present ? r.disc->kind() : MediumKind::None;
    const bool cd = kind == MediumKind::CdR;
    const bool dvd = kind == MediumKind::DvdMinusR || kind == MediumKind::DvdPlusR;
    const bool writable = present && r.disc->status() != DiscStatus::Closed;
    const bool recorded = present && r.disc->status() != DiscStatus::Blank;
    const uint16_t currentProfile = present ? r.disc->geometry().profile : 0;

    std::vector<uint8_t> profiles;
    for (uint16_t profile :
         {uint16_t(0x001B), uint16_t(0x0011), kProfileDvdRom, uint16_t(0x0009), kProfileCdRom}) {
        profiles.insert(profiles.end(), {uint8_t(profile >> 8), uint8_t(profile),
                                         uint8_t(profile == currentProfile ? 1 : 0), 0});
    }
    const uint8_t buf = r.config.underrunProtection ? 0x40 : 0;
    return {
        {0x0000, true, profiles, 0, true},
        {0x0001, true, {0, 0, 0, 1, 0x01, 0, 0, 0}, 2, true}, // core: SCSI, DBE
        {0x0002, true, {0x02, 0, 0, 0}, 1, true}, // morphing: operational change events, polled
        {0x0003, true, {uint8_t(0x20 | 0x08 | 0x01), 0, 0, 0}, 0, true}, // tray, eject, lock
        {0x0010, recorded, {0, 0, 0x08, 0, 0, uint8_t(dvd ? 16 : 1), 0, 0}},
        {0x001E, cd, {0x01, 0, 0, 0}, 1}, // CD read: READ CD, READ CD MSF, CD-TEXT in the TOC
        {0x001F, dvd, {}},
        // incremental streaming: data block types 0, 2, 3, 8, 9, 10, 11; one link size (7)
        {0x0021, writable && kind != MediumKind::DvdPlusR, {0x0F, 0x0D, buf, 1, 7, 0, 0, 0}, 1},
        {0x002B, writable && kind == MediumKind::DvdPlusR, {0x01, 0, 0, 0}},
        {0x002D, writable && cd, {buf, 0, 0x0F, 0x0D}, 2}, // track at once
        {0x002F, writable && kind == MediumKind::DvdMinusR, {buf, 0, 0, 0}, 1},
        {0x0100, true, {}, 0, true},           // power management
        {0x0105, true, {0, 0, 0, 0}, 1, true}, // timeout: no group 3 time-outs
        // real-time streaming: stream writing, write speeds in GET PERFORMANCE, the speed
        // fields of page 2Ah, SET CD SPEED, READ BUFFER CAPACITY in blocks
        {0x0107, dvd, {0x1F, 0, 0, 0}, 3},
    };
}

} // namespace

ScsiOutcome Impl::getConfiguration(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kCurrent = 1;
    constexpr uint8_t kOne = 2;
    const uint8_t requestType = c.cdb[1] & 0x03;
    if (requestType > kOne)
        return Check(sense::kInvalidFieldInCdb);
    const uint16_t start = detail::Get16(c.cdb, 2);
    std::vector<uint8_t> out(8);
    detail::Put16(out, 6, mediumPresent() ? disc->geometry().profile : 0);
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

// Polled only. The lowest requested class with a pending event reports it (taken, so each is
// reported once); with none pending, the lowest requested class reports "no change".
ScsiOutcome Impl::getEventStatusNotification(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPolled = 0x01;
    constexpr uint8_t kOperationalClass = 1, kMediaClass = 4;
    constexpr uint8_t kSupported = 1 << kOperationalClass | 1 << kMediaClass;
    constexpr uint8_t kNoEventAvailable = 0x80;
    if (!(c.cdb[1] & kPolled))
        return Check(sense::kInvalidFieldInCdb);
    const uint8_t requested = c.cdb[4] & kSupported;
    std::vector<uint8_t> out(4);
    out[3] = kSupported;
    const bool mediaPending = (requested & (1 << kMediaClass)) && mediaEvent != MediaEvent::None;
    const bool operational = (requested & (1 << kOperationalClass)) &&
                             (operationalReport != OperationalReport::None || !mediaPending);
    if (operational) {
        constexpr uint8_t kOperationalChange = 2, kAvailable = 0, kBusy = 2;
        const auto report = uint16_t(operationalReport);
        operationalReport = OperationalReport::None;
        out[2] = kOperationalClass;
        out.insert(out.end(), {uint8_t(report ? kOperationalChange : 0),
                               uint8_t(longWriteInProgress() ? kBusy : kAvailable),
                               uint8_t(report >> 8), uint8_t(report)});
        if (removalPrevented)
            out[5] |= 0x80; // persistent prevent
    } else if (requested & (1 << kMediaClass)) {
        const auto event = uint8_t(mediaEvent);
        mediaEvent = MediaEvent::None;
        out[2] = kMediaClass;
        const uint8_t status = uint8_t((mediumPresent() ? 0x02 : 0) | (trayOpen ? 0x01 : 0));
        out.insert(out.end(), {event, status, 0, 0});
    } else {
        out[2] = kNoEventAvailable;
    }
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
