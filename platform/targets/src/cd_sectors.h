// What a drive reads from a CD block beyond its user data: which kind of sector it is, the
// parts of its raw 2352 bytes, and its sub-channel (the Q channel's position, as the drive
// writes it; P marks a pause), for READ CD and READ SUB-CHANNEL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace targets::detail {

// READ CD's expected sector types.
enum class SectorType : uint8_t {
    Any = 0,
    CdDa = 1,
    ModeOne = 2,
    ModeTwoFormless = 3,
    ModeTwoFormOne = 4,
    ModeTwoFormTwo = 5,
};

// The kind of a block recorded with `blockSize` in an audio or a data track. A mode-2 block is
// of form 1 or 2 when its subheader's two copies agree (its submode says which), else formless.
SectorType SectorTypeOf(std::span<const uint8_t> raw, bool audio);

// Where each part of a raw sector lies, for a sector of `type`: offset and length; a length of
// 0 where the sector has no such part.
struct SectorPart {
    uint16_t offset = 0;
    uint16_t length = 0;
};
struct SectorLayout {
    SectorPart sync, header, subheader, userData, edcEcc;
};
SectorLayout LayoutOf(SectorType type);

// The Q sub-channel of a block in the program area (ADR 1): its track's control nibble, track
// and index, the time within the track (counting down to index 1 in a pre-gap) and on the
// disc, in BCD, and the CRC over them.
struct QPosition {
    uint8_t control = 0;
    uint8_t track = 1;
    uint8_t index = 1;
    int64_t lba = 0;         // of the block
    int64_t index1Start = 0; // of its track
};
using QChannel = std::array<uint8_t, 12>;
QChannel PositionQ(const QPosition& position);

// The 96 bytes of raw P-W sub-channel: one bit of each channel per byte (P in bit 7, Q in bit
// 6); P is set through a pause (a pre-gap), R to W are empty.
std::array<uint8_t, 96> RawSubchannel(const QChannel& q, bool pause);

// CRC-16 of the Q channel (x^16 + x^12 + x^5 + 1), inverted as the disc stores it.
uint16_t QCrc(std::span<const uint8_t> bytes);

} // namespace targets::detail
