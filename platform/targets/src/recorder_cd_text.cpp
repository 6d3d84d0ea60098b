// The lead-in's CD-TEXT in session at once: a cue sheet whose lead-in entry has data form 41h
// makes the host write the lead-in's R-W sub-channel, 96 bytes a block of packed R-W (each
// byte a 6-bit symbol; 24 symbols one 18-byte pack, four packs a block), from the lead-in's
// start on and before the session's first block. The drive keeps the packs of one round of
// sequence numbers whose CRCs are right; READ TOC format 5 gives them back.
//
// Decisions where drives differ: the host need not fill the whole lead-in; packs with a wrong
// CRC are skipped as a drive reading them would; a lead-in without one good round of packs
// leaves the disc without CD-TEXT.
#include <algorithm>
#include <array>

#include "be_bytes.h"
#include "cd_sectors.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint32_t kRwBlock = 96;
constexpr size_t kPackSize = 18;
constexpr size_t kSymbolsPerPack = 24;

// 24 six-bit symbols into the 18 bytes of a pack.
std::array<uint8_t, kPackSize> Unpack(std::span<const uint8_t> symbols) {
    std::array<uint8_t, kPackSize> pack{};
    uint32_t bits = 0;
    int held = 0;
    size_t out = 0;
    for (size_t i = 0; i < kSymbolsPerPack; ++i) {
        bits = bits << 6 | (symbols[i] & 0x3F);
        held += 6;
        while (held >= 8 && out < pack.size()) {
            held -= 8;
            pack[out++] = uint8_t(bits >> held);
        }
    }
    return pack;
}

} // namespace

ScsiOutcome Impl::writeLeadIn(const ScsiCommand& c, int64_t lba, uint32_t count) {
    if (lba != leadInNext || lba + count > disc->nextWritable().value_or(lba))
        return Check(sense::kInvalidAddressForWrite);
    const uint32_t blocks = uint32_t(std::min<size_t>(count, c.data.size() / kRwBlock));
    for (uint32_t block = 0; block < blocks && !leadInComplete; ++block)
        for (size_t at = 0; at < kRwBlock; at += kSymbolsPerPack) {
            const auto pack =
                Unpack(c.data.subspan(size_t(block) * kRwBlock + at, kSymbolsPerPack));
            // A pack's CRC is the Q channel's.
            if (detail::QCrc(std::span(pack).first(16)) != uint16_t(pack[16] << 8 | pack[17]))
                continue;
            const size_t sequence = pack[2];
            const size_t have = leadInPacks.size() / kPackSize;
            if (sequence == 0 && have != 0) {
                leadInComplete = true;
                break;
            }
            if (sequence == have)
                leadInPacks.insert(leadInPacks.end(), pack.begin(), pack.end());
        }
    leadInNext = lba + blocks;
    return scsiport::Good(blocks * kRwBlock);
}

bool Impl::keepLeadInText() {
    if (!cueSheet || !cueSheet->hostLeadIn || leadInPacks.empty() || disc->openTrack())
        return true;
    const std::vector<uint8_t> packs = std::move(leadInPacks);
    leadInPacks.clear();
    return !leadInComplete || disc->setCdText(packs);
}

} // namespace targets
