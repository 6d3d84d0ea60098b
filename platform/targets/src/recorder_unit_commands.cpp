// Commands about the unit rather than the disc: TEST UNIT READY, REQUEST SENSE, INQUIRY,
// START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, GET EVENT STATUS NOTIFICATION.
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
// now: the drive's own work (with its progress), a pending unit attention (which it clears),
// no medium, or nothing.
ScsiOutcome Impl::requestSense(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kDescriptorFormat = 0x01;
    if (c.cdb[1] & kDescriptorFormat)
        return Check(sense::kInvalidFieldInCdb);
    if (const auto busy = busySense())
        return detail::DataIn(c, *busy, c.cdb[4]);
    SenseCode current = sense::kNoSense;
    if (attention) {
        current = *attention;
        attention.reset();
    } else if (const auto background = backgroundSense()) {
        return detail::DataIn(c, *background, c.cdb[4]);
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
        // What the drive holds is burnt before the tray opens.
        if (!drainBuffer(lock, c.abort))
            return scsiport::TransportFailed(scsiport::TransportFailure::Aborted);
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
                               uint8_t(busySense() ? kBusy : kAvailable), uint8_t(report >> 8),
                               uint8_t(report)});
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
