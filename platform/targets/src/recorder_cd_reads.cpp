// Reading a CD as a drive does beyond the user data of READ(10): READ CD and READ CD MSF (the
// parts of a raw sector a host asks for, audio included, and its sub-channel) and READ
// SUB-CHANNEL (the position, the catalogue number, a track's ISRC).
//
// Decisions where drives differ:
// - READ CD takes every combination of the parts (sync, header, subheader, user data, EDC
//   and ECC) in that order; a part the sector has not adds nothing. C2 error pointers are all
//   zero (nothing was read with errors). A CD-DA sector is its 2352 bytes of user data.
// - Blocks recorded with raw P-W sub-channel (2448 bytes) give it back as written; for every
//   other block the drive makes P and Q from what it knows (Q: ADR 1 position), R to W empty.
// - READ SUB-CHANNEL's current position is that of the first track's index 1: the drive has
//   no audio play, so there is no current audio status either (15h).
// - On DVD media READ CD and READ SUB-CHANNEL answer 05/30/02.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "cd_sectors.h"
#include "raw_sector.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr int64_t kMsfOffset = 150;
constexpr size_t kSubchannelSize = 96;
constexpr uint8_t kNoCurrentAudioStatus = 0x15;

int64_t LbaOfMsf(std::span<const uint8_t> msf) {
    return (int64_t(msf[0]) * 60 + msf[1]) * 75 + msf[2] - kMsfOffset;
}

// READ CD byte 9: which parts of each sector.
struct Parts {
    bool sync, header, subheader, userData, edcEcc;
    uint8_t c2; // 0 none, 1: 294 bytes of pointers, 2: block error byte, pad and pointers
};

Parts PartsOf(uint8_t selection) {
    const uint8_t headers = (selection >> 5) & 0x03;
    return {(selection & 0x80) != 0,      headers == 1 || headers == 3,
            headers == 2 || headers == 3, (selection & 0x10) != 0,
            (selection & 0x08) != 0,      uint8_t((selection >> 1) & 0x03)};
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> raw, detail::SectorPart part) {
    out.insert(out.end(), raw.begin() + part.offset, raw.begin() + part.offset + part.length);
}

} // namespace

uint8_t Impl::indexAt(const detail::Track& track, int64_t lba) const {
    if (lba < track.index1Start())
        return 0;
    uint8_t index = 1;
    for (const auto& [number, start] : track.laterIndexes)
        if (lba >= start)
            index = number;
    return index;
}

std::optional<Impl::CdBlock> Impl::cdBlockAt(int64_t lba) const {
    const detail::Track* track = disc->trackAt(lba);
    uint32_t blockSize = 0;
    const auto block = track ? disc->block(lba, &blockSize) : std::nullopt;
    if (!block)
        return std::nullopt;
    CdBlock cd{detail::MakeRawSector(lba, *block, blockSize), {}, track};
    const uint8_t index = indexAt(*track, lba);
    if (blockSize == 2448) {
        std::copy_n(block->begin() + 2352, kSubchannelSize, cd.subchannel.begin());
    } else {
        const auto q = detail::PositionQ(
            {track->control, uint8_t(track->number), index, lba, track->index1Start()});
        cd.subchannel = detail::RawSubchannel(q, index == 0);
    }
    return cd;
}

ScsiOutcome Impl::readCd(const ScsiCommand& c, Lock&) {
    const uint32_t count = uint32_t(c.cdb[6]) << 16 | uint32_t(detail::Get16(c.cdb, 7));
    return readCdBlocks(c, detail::GetLba(c.cdb, 2), count);
}

ScsiOutcome Impl::readCdMsf(const ScsiCommand& c, Lock&) {
    const int64_t start = LbaOfMsf(c.cdb.subspan(3, 3));
    const int64_t end = LbaOfMsf(c.cdb.subspan(6, 3));
    if (end < start || c.cdb[4] >= 60 || c.cdb[5] >= 75 || c.cdb[7] >= 60 || c.cdb[8] >= 75)
        return Check(sense::kInvalidFieldInCdb);
    return readCdBlocks(c, start, uint32_t(end - start));
}

ScsiOutcome Impl::readCdBlocks(const ScsiCommand& c, int64_t lba, uint32_t count) {
    constexpr uint8_t kRawPw = 1, kFormattedQ = 2, kRw = 4;
    if (!disc->geometry().isCd())
        return Check(sense::kIncompatibleMedium);
    const auto expected = detail::SectorType((c.cdb[1] >> 2) & 0x07);
    const Parts parts = PartsOf(c.cdb[9]);
    const uint8_t subchannel = c.cdb[10] & 0x07;
    if (uint8_t(expected) > uint8_t(detail::SectorType::ModeTwoFormTwo) || parts.c2 == 3 ||
        (subchannel != 0 && subchannel != kRawPw && subchannel != kFormattedQ && subchannel != kRw))
        return Check(sense::kInvalidFieldInCdb);
    if (count != 0 && (lba < disc->geometry().firstWritable || lba + count > disc->recordedEnd()))
        return Check(sense::kLbaOutOfRange);

    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        const auto block = cdBlockAt(lba + i);
        if (!block)
            return Check(sense::kLbaOutOfRange); // in a gap between sessions
        const auto type = detail::SectorTypeOf(block->raw, block->track->audio());
        if (expected != detail::SectorType::Any && expected != type)
            return Check(sense::kIllegalModeForThisTrack);
        const detail::SectorLayout layout = detail::LayoutOf(type);
        const size_t before = out.size();
        if (parts.sync)
            Append(out, block->raw, layout.sync);
        if (parts.header)
            Append(out, block->raw, layout.header);
        if (parts.subheader)
            Append(out, block->raw, layout.subheader);
        if (parts.userData)
            Append(out, block->raw, layout.userData);
        if (parts.edcEcc)
            Append(out, block->raw, layout.edcEcc);
        if (parts.c2 != 0)
            out.resize(out.size() + (parts.c2 == 1 ? 294 : 296), 0);
        if (subchannel == kRawPw) {
            out.insert(out.end(), block->subchannel.begin(), block->subchannel.end());
        } else if (subchannel == kFormattedQ) {
            // The Q channel without its CRC, from the raw sub-channel's bit 6.
            std::array<uint8_t, 16> q{};
            for (size_t bit = 0; bit < 80; ++bit)
                if (block->subchannel[bit] & 0x40)
                    q[bit / 8] |= uint8_t(0x80 >> (bit % 8));
            out.insert(out.end(), q.begin(), q.end());
        } else if (subchannel == kRw) {
            for (const uint8_t byte : block->subchannel)
                out.push_back(byte & 0x3F);
        }
        // The host's buffer holds whole blocks only.
        if (out.size() > c.data.size()) {
            out.resize(before);
            break;
        }
    }
    return detail::DataIn(c, out, out.size());
}

ScsiOutcome Impl::readSubChannel(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kPosition = 1, kCatalogue = 2, kIsrc = 3;
    constexpr uint8_t kSubQ = 0x40, kMsf = 0x02, kValid = 0x80;
    if (!disc->geometry().isCd())
        return Check(sense::kIncompatibleMedium);
    const uint8_t format = c.cdb[3];
    const bool msf = (c.cdb[1] & kMsf) != 0;
    if (format < kPosition || format > kIsrc)
        return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> out{0, kNoCurrentAudioStatus, 0, 0};
    if (c.cdb[2] & kSubQ) {
        const auto& tracks = disc->tracks();
        if (format == kCatalogue) {
            const std::string& digits = disc->catalogue();
            out.insert(out.end(), {kCatalogue, 0, 0, 0, uint8_t(digits.empty() ? 0 : kValid)});
            std::string field = digits;
            field.resize(detail::kCatalogueLength + 2, '\0'); // a zero, then AFRAME
            out.insert(out.end(), field.begin(), field.end());
        } else if (format == kIsrc) {
            const auto track = std::find_if(tracks.begin(), tracks.end(),
                                            [&](const auto& t) { return t.number == c.cdb[6]; });
            if (track == tracks.end())
                return Check(sense::kInvalidFieldInCdb);
            out.insert(out.end(), {kIsrc, uint8_t(0x30 | track->control), uint8_t(track->number), 0,
                                   uint8_t(track->isrc.empty() ? 0 : kValid)});
            std::string field = track->isrc;
            field.resize(detail::kIsrcLength + 3, '\0'); // a zero, AFRAME, reserved
            out.insert(out.end(), field.begin(), field.end());
        } else {
            out.insert(out.end(), {kPosition, 0x14, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
            if (!tracks.empty()) {
                const detail::Track& first = tracks.front();
                const int64_t at = first.index1Start();
                out[5] = uint8_t(0x10 | first.control);
                out[6] = uint8_t(first.number);
                if (msf) {
                    const int64_t frames = at + kMsfOffset;
                    out[9] = uint8_t(frames / 4500);
                    out[10] = uint8_t(frames / 75 % 60);
                    out[11] = uint8_t(frames % 75);
                } else {
                    detail::PutLba(out, 8, at);
                }
            }
        }
        detail::Put16(out, 2, uint32_t(out.size() - 4));
    }
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
