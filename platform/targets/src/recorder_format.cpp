// FORMAT UNIT and READ FORMAT CAPACITIES: the formats each medium takes in its state, as the
// list READ FORMAT CAPACITIES gives and FORMAT UNIT accepts (nothing else):
// - DVD-RW: 00h full and 15h quick, to restricted overwrite over the whole disc (the quick
//   format's intermediate state, that sequential writing would extend, is not kept apart);
// - DVD+RW: 26h, a background format: the disc is usable at once and formats on, REQUEST
//   SENSE giving its progress, until it is done or a close function stops it;
// - BD-RE: 00h with the default spare areas, 30h with spare areas of a chosen size (between
//   the inner area alone and the largest outer area), 31h without spare areas, each with the
//   sub-type's certification: quick reformat, none, full or quick;
// - BD-R, while blank and never formatted: 00h with the default spare areas and 32h with a
//   chosen size, sub-type 00b with pseudo-overwrite, 01b without.
// CD media and DVD±R take no format: FORMAT UNIT answers 05/30/06. The new state is taken at
// once; the drive then formats on the recorder clock (02/04/04 with its progress, except the
// DVD+RW's background format), and the command returns at once with the immediate bit of its
// format list header, else when the drive is done.
#include <algorithm>
#include <chrono>
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using detail::Formatting;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint8_t kFullFormat = 0x00;
constexpr uint8_t kDvdRwQuick = 0x15;
constexpr uint8_t kBdReWithSpares = 0x30;
constexpr uint8_t kBdReWithoutSpares = 0x31;
constexpr uint8_t kBdRWithSpares = 0x32;

// BD-RE certification sub-types.
constexpr uint8_t kQuickReformat = 0b00;
constexpr uint8_t kNoCertification = 0b01;
constexpr uint8_t kFullCertification = 0b10;
constexpr uint8_t kQuickCertification = 0b11;
// BD-R sub-types: with pseudo-overwrite, without.
constexpr uint8_t kWithPow = 0b00;
constexpr uint8_t kWithoutPow = 0b01;

// A format that writes only the disc's management areas.
constexpr DeviceDuration kQuickFormatTime = std::chrono::seconds(30);
constexpr DeviceDuration kSpareAreasTime = std::chrono::seconds(10);

// One format the drive offers: its type, its default size and the sizes it takes.
struct Offer {
    uint8_t type;
    int64_t blocks;
    uint32_t parameter; // type dependent: a DVD-RW's ECC block, a BD's spare clusters
    int64_t fewest;     // the sizes FORMAT UNIT takes
    int64_t most;
};

uint32_t SpareClusters(const detail::MediumGeometry& medium, int64_t blocks) {
    return uint32_t((medium.endLba - blocks) / detail::kBdCluster);
}

// The formats of a chosen spare size: the default, the largest spare areas and the smallest.
void AddSpareSizes(std::vector<Offer>& offers, const detail::MediumGeometry& m, uint8_t type) {
    const int64_t fewest = m.endLba - detail::kBdLargestSpare;
    const int64_t most = m.endLba - detail::kBdSmallestSpare;
    for (const int64_t blocks : {m.formattedBlocks, fewest, most})
        offers.push_back({type, blocks, SpareClusters(m, blocks), fewest, most});
}

std::vector<Offer> Offers(const detail::Disc& disc) {
    const auto& m = disc.geometry();
    std::vector<Offer> offers;
    switch (m.kind) {
    case MediumKind::DvdMinusRw:
        for (const uint8_t type : {kFullFormat, kDvdRwQuick})
            offers.push_back({type, m.formattedBlocks, m.recordingUnit, 1, m.formattedBlocks});
        break;
    case MediumKind::DvdPlusRw:
        offers.push_back({detail::kBackgroundFormat, m.formattedBlocks, 0, 0, UINT32_MAX});
        break;
    case MediumKind::BdRe:
        offers.push_back(
            {kFullFormat, m.formattedBlocks, SpareClusters(m, m.formattedBlocks), 0, UINT32_MAX});
        AddSpareSizes(offers, m, kBdReWithSpares);
        offers.push_back({kBdReWithoutSpares, m.endLba, 0, 0, UINT32_MAX});
        break;
    case MediumKind::BdR:
        // Spare areas go on a blank BD-R, once.
        if (disc.status() != DiscStatus::Blank || disc.formatting())
            break;
        offers.push_back(
            {kFullFormat, m.formattedBlocks, SpareClusters(m, m.formattedBlocks), 0, UINT32_MAX});
        AddSpareSizes(offers, m, kBdRWithSpares);
        break;
    default:
        break;
    }
    return offers;
}

// The user data area a format of `type` asked for with `blocks` makes.
int64_t FormattedSize(const detail::MediumGeometry& m, uint8_t type, int64_t blocks) {
    switch (type) {
    case kFullFormat:
        if (m.kind == MediumKind::DvdMinusRw) // rounded up to whole ECC blocks
            return std::min<int64_t>(m.formattedBlocks, (blocks + m.recordingUnit - 1) /
                                                            m.recordingUnit * m.recordingUnit);
        return m.formattedBlocks;
    case kDvdRwQuick:
    case detail::kBackgroundFormat:
        return m.formattedBlocks;
    case kBdReWithSpares:
    case kBdRWithSpares:
        // Whole spare clusters, so that the user data area holds at least what was asked.
        return m.endLba - (m.endLba - blocks) / detail::kBdCluster * detail::kBdCluster;
    default: // without spare areas
        return m.endLba;
    }
}

} // namespace

ScsiOutcome Impl::readFormatCapacities(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kUnformatted = 0b01, kFormatted = 0b10, kNoMedium = 0b11;
    std::vector<uint8_t> out(12);
    out[3] = 8;
    detail::Put32(out, 8, 2048); // block length, with the descriptor type in byte 8
    if (!mediumPresent()) {
        out[8] = kNoMedium;
        return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
    }
    const bool formatted = disc->formatting().has_value();
    detail::Put32(out, 4, uint32_t(formatted ? disc->capacity() : disc->geometry().endLba));
    out[8] = formatted ? kFormatted : kUnformatted;
    for (const Offer& offer : Offers(*disc)) {
        const size_t at = out.size();
        out.resize(at + 8);
        detail::Put32(out, at, uint32_t(offer.blocks));
        detail::Put32(out, at + 4, offer.parameter & 0xFFFFFF);
        out[at + 4] = uint8_t(offer.type << 2);
    }
    out[3] = uint8_t(out.size() - 4);
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

ScsiOutcome Impl::formatUnit(const ScsiCommand& c, Lock& lock) {
    constexpr uint8_t kFormatData = 0x10, kFormatCodeMask = 0x07, kFormatCode = 0b001;
    constexpr uint8_t kImmediate = 0x02; // format list header byte 1
    constexpr size_t kListLength = 4 + 8;
    if (!(c.cdb[1] & kFormatData) || (c.cdb[1] & kFormatCodeMask) != kFormatCode)
        return Check(sense::kInvalidFieldInCdb);
    const auto& m = disc->geometry();
    if (!m.formattable)
        return Check(sense::kCannotFormatIncompatibleMedium);
    if (c.data.size() < kListLength)
        return Check(sense::kParameterListLengthError);
    const std::span<const uint8_t> list = c.data.first(kListLength);
    if (detail::Get16(list, 2) != 8)
        return Check(sense::kInvalidFieldInParameterList);
    const bool immediate = (list[1] & kImmediate) != 0;
    const int64_t blocks = detail::Get32(list, 4);
    const uint8_t type = list[8] >> 2;
    const uint8_t subtype = list[8] & 0x03;
    const auto offers = Offers(*disc);
    const auto offer = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) {
        return o.type == type && blocks >= o.fewest && blocks <= o.most;
    });
    if (offer == offers.end())
        return Check(sense::kInvalidFieldInParameterList);

    // How long the drive formats, by what the sub-type asks of it.
    DeviceDuration takes = kQuickFormatTime;
    const int64_t size = FormattedSize(m, type, blocks);
    if (m.kind == MediumKind::BdR) {
        if (subtype != kWithPow && subtype != kWithoutPow)
            return Check(sense::kInvalidFieldInParameterList); // no random recording mode
        takes = kSpareAreasTime;
    } else if (m.kind == MediumKind::BdRe) {
        if (type == kFullFormat && subtype != kQuickReformat)
            return Check(sense::kInvalidFieldInParameterList);
        if (subtype == kFullCertification)
            takes = 2 * timeToWrite(size); // every cluster written and read back
        else if (subtype == kQuickCertification)
            takes = timeToWrite(size) / 8;
        else if (subtype == kNoCertification || subtype == kQuickReformat)
            takes = kQuickFormatTime;
    } else {
        if (subtype != 0)
            return Check(sense::kInvalidFieldInParameterList);
        if (type == kFullFormat || type == detail::kBackgroundFormat)
            takes = timeToWrite(size);
    }

    forgetPendingWrites();
    if (!disc->format({type, subtype, size}) || !disc->sync())
        return Check(sense::kWriteError);
    const DeviceDuration now = clock->now();
    const auto kind = type == detail::kBackgroundFormat ? Operation::Kind::BackgroundFormat
                                                        : Operation::Kind::Format;
    operation = Operation{kind, now, now + takes};
    if (immediate)
        return scsiport::Good(uint32_t(kListLength));
    if (auto ended = waitUntil(lock, operation->end, c.abort))
        return *ended;
    settleOperation();
    return scsiport::Good(uint32_t(kListLength));
}

} // namespace targets
