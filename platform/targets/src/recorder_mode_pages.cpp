// MODE SENSE(10) and MODE SELECT(10): the write-parameters page (0x05), which sets the write
// type and the data block type (hence the block size), and the pages that report and have
// nothing the host may change: read/write error recovery (0x01), power condition (0x1A) and
// capabilities (0x2A). MODE SELECT takes those only as they are.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace detail {

uint32_t BlockSizeOfDataType(uint8_t dataBlockType) {
    switch (dataBlockType) {
    case 0: // raw
        return 2352;
    case 2: // raw with P-W subchannel
    case 3: // raw with packed P-W subchannel
        return 2448;
    case 8:  // mode 1
    case 10: // mode 2 form 1
        return 2048;
    case 9: // mode 2
        return 2336;
    case 11: // mode 2 form 1 with subheader
        return 2056;
    default:
        return 0;
    }
}

std::array<uint8_t, mmc::kWriteParametersLength> DefaultWriteParameters() {
    std::array<uint8_t, mmc::kWriteParametersLength> page{};
    page[0] = mmc::kWriteParametersPage;
    page[1] = uint8_t(page.size() - 2);
    page[2] = 0x01;       // track at once
    page[3] = 0x04;       // data track, recorded uninterrupted
    page[4] = 0x08;       // mode 1: 2048-byte blocks
    Put16(page, 14, 150); // audio pause length
    return page;
}

} // namespace detail

namespace {

constexpr uint8_t kBufe = 0x40;      // byte 2: buffer underrun free recording enabled
constexpr uint8_t kTestWrite = 0x10; // byte 2: a test write, recording nothing
constexpr uint8_t kWriteTypeMask = 0x0F;
constexpr uint8_t kPageControlSaved = 3;

// Bits of the write-parameters page the host may change.
std::array<uint8_t, mmc::kWriteParametersLength> WriteParametersMask(bool protectionSupported) {
    std::array<uint8_t, mmc::kWriteParametersLength> mask{};
    mask[2] = uint8_t(kTestWrite | kWriteTypeMask | (protectionSupported ? kBufe : 0));
    mask[3] = 0xFF;                                 // multi-session, fixed packet, copy, track mode
    mask[4] = 0x0F;                                 // data block type
    mask[5] = 0xFF;                                 // link size
    mask[7] = 0x3F;                                 // host application code
    mask[8] = 0xFF;                                 // session format
    std::fill(mask.begin() + 10, mask.end(), 0xFF); // packet size, pause, MCN, ISRC, subheader
    return mask;
}

std::vector<uint8_t> CapabilitiesPage(const Impl& r) {
    std::vector<uint8_t> page(mmc::kCapabilitiesLength);
    page[0] = mmc::kCapabilitiesPage;
    page[1] = uint8_t(page.size() - 2);
    page[2] = 0x1F; // reads CD-R, CD-RW, mode 2 form 1 and 2, DVD-ROM, DVD-R
    page[3] = 0x17; // writes CD-R, CD-RW and DVD-R; test write
    page[4] = uint8_t(0x40 | (r.config.underrunProtection ? 0x80 : 0));      // multi-session, BUF
    page[6] = uint8_t(0x20 | 0x08 | 0x01 | (r.removalPrevented ? 0x02 : 0)); // tray, eject, lock
    detail::Put16(page, 12, r.buffer.size() / 1024);
    // An unlimited drive reports the fastest speed it offers.
    const uint16_t speed =
        uint16_t(std::min<uint64_t>((r.currentWriteSpeed() + 500) / 1000, 0xFFFF));
    detail::Put16(page, 20, speed); // current write speed (obsolete field, still read)
    detail::Put16(page, 28, speed); // current write speed selected
    // The write speed descriptors, fastest first: 4 bytes each, CLV, kilobytes per second.
    const auto speeds = r.offeredWriteSpeeds();
    detail::Put16(page, 30, uint32_t(speeds.size()));
    for (uint64_t offered : speeds) {
        const size_t at = page.size();
        page.resize(at + 4);
        detail::Put16(page, at + 2, uint32_t(std::min<uint64_t>((offered + 500) / 1000, 0xFFFF)));
    }
    page[1] = uint8_t(page.size() - 2);
    return page;
}

// Retries as the drive does them; no error is reported as recovered or passed on as data.
std::vector<uint8_t> ErrorRecoveryPage() {
    std::vector<uint8_t> page(12);
    page[0] = mmc::kErrorRecoveryPage;
    page[1] = uint8_t(page.size() - 2);
    page[2] = 0x80; // AWRE: write errors reallocated
    page[3] = 4;    // read retry count
    page[8] = 4;    // write retry count
    return page;
}

// Neither the idle nor the standby timer runs: the drive spins down only when told.
std::vector<uint8_t> PowerConditionPage() {
    std::vector<uint8_t> page(12);
    page[0] = mmc::kPowerConditionPage;
    page[1] = uint8_t(page.size() - 2);
    return page;
}

// A page the host may read but not change, by code.
std::vector<uint8_t> FixedPage(uint8_t code, const Impl& r) {
    switch (code) {
    case mmc::kErrorRecoveryPage:
        return ErrorRecoveryPage();
    case mmc::kPowerConditionPage:
        return PowerConditionPage();
    default:
        return CapabilitiesPage(r);
    }
}

void AppendPage(std::vector<uint8_t>& out, uint8_t code, uint8_t pageControl, const Impl& r) {
    constexpr uint8_t kChangeable = 1;
    constexpr uint8_t kDefault = 2;
    if (code == mmc::kWriteParametersPage) {
        auto page = pageControl == kChangeable ? WriteParametersMask(r.config.underrunProtection)
                    : pageControl == kDefault  ? detail::DefaultWriteParameters()
                                               : r.writeParameters;
        page[0] = mmc::kWriteParametersPage;
        page[1] = uint8_t(page.size() - 2);
        if (pageControl == kDefault && r.config.underrunProtection)
            page[2] |= kBufe;
        out.insert(out.end(), page.begin(), page.end());
        return;
    }
    auto page = FixedPage(code, r);
    if (pageControl == kChangeable)
        std::fill(page.begin() + 2, page.end(), 0);
    out.insert(out.end(), page.begin(), page.end());
}

} // namespace

ScsiOutcome Impl::modeSense(const ScsiCommand& c, Lock&) {
    const uint8_t pageControl = c.cdb[2] >> 6;
    const uint8_t code = c.cdb[2] & 0x3F;
    if (c.cdb[3] != 0) // no subpages
        return Check(sense::kInvalidFieldInCdb);
    if (pageControl == kPageControlSaved)
        return Check(sense::kSavingNotSupported);
    std::vector<uint8_t> out(8); // mode parameter header(10), no block descriptors
    for (const uint8_t page : {mmc::kErrorRecoveryPage, mmc::kWriteParametersPage,
                               mmc::kPowerConditionPage, mmc::kCapabilitiesPage})
        if (code == page || code == mmc::kAllPages)
            AppendPage(out, page, pageControl, *this);
    if (out.size() == 8)
        return Check(sense::kInvalidFieldInCdb);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

ScsiOutcome Impl::modeSelect(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPageFormat = 0x10;
    constexpr uint8_t kSavePages = 0x01;
    if (!(c.cdb[1] & kPageFormat) || (c.cdb[1] & kSavePages))
        return Check(sense::kInvalidFieldInCdb);
    const size_t length = detail::Get16(c.cdb, 7);
    if (length == 0)
        return scsiport::Good();
    if (length < 8 || c.data.size() < length)
        return Check(sense::kParameterListLengthError);
    const std::span<const uint8_t> list = c.data.first(length);

    // Every page is checked before any is taken, so a bad page changes nothing.
    auto newParameters = writeParameters;
    const auto mask = WriteParametersMask(config.underrunProtection);
    size_t at = 8 + detail::Get16(list, 6);
    while (at < length) {
        if (at + 2 > length)
            return Check(sense::kParameterListLengthError);
        const uint8_t code = list[at] & 0x3F;
        const size_t pageLength = size_t(list[at + 1]) + 2;
        if (at + pageLength > length)
            return Check(sense::kParameterListLengthError);
        const auto page = list.subspan(at, pageLength);
        if (code == mmc::kWriteParametersPage) {
            if (pageLength != newParameters.size())
                return Check(sense::kInvalidFieldInParameterList);
            for (size_t i = 2; i < pageLength; ++i)
                if ((page[i] ^ writeParameters[i]) & ~mask[i])
                    return Check(sense::kInvalidFieldInParameterList);
            constexpr uint8_t kRaw = 3;
            if ((page[2] & kWriteTypeMask) > kRaw ||
                detail::BlockSizeOfDataType(page[4] & 0x0F) == 0)
                return Check(sense::kInvalidFieldInParameterList);
            // A disc that cannot be written in test would be written for real.
            const bool canSimulate = disc && disc->geometry().testWrite && !disc->overwriting();
            if ((page[2] & kTestWrite) && mediumPresent() && !canSimulate)
                return Check(sense::kInvalidFieldInParameterList);
            std::copy(page.begin() + 2, page.end(), newParameters.begin() + 2);
        } else if (code == mmc::kCapabilitiesPage || code == mmc::kErrorRecoveryPage ||
                   code == mmc::kPowerConditionPage) {
            const auto current = FixedPage(code, *this);
            if (pageLength != current.size() ||
                !std::equal(page.begin() + 2, page.end(), current.begin() + 2))
                return Check(sense::kInvalidFieldInParameterList);
        } else {
            return Check(sense::kInvalidFieldInParameterList);
        }
        at += pageLength;
    }
    writeParameters = newParameters;
    if (!testWriteSelected())
        simulation.reset();
    return scsiport::Good(uint32_t(length));
}

} // namespace targets
