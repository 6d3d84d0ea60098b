// Big-endian fields of CDBs and parameter data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace targets::detail {

inline uint16_t Get16(std::span<const uint8_t> b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           uint32_t(b[at + 3]);
}
inline void Put16(std::span<uint8_t> b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
// Addresses are signed (the CD pre-gap lies below 0); on the wire they are two's complement.
inline void PutLba(std::span<uint8_t> b, size_t at, int64_t lba) {
    Put32(b, at, uint32_t(int32_t(lba)));
}
inline int64_t GetLba(std::span<const uint8_t> b, size_t at) {
    return int32_t(Get32(b, at));
}

// An address as an LBA, or as MSF (0, minute, second, frame; binary; LBA 0 is 00:02:00).
inline void PutAddress(std::span<uint8_t> b, size_t at, int64_t lba, bool msf) {
    if (!msf) {
        PutLba(b, at, lba);
        return;
    }
    const int64_t frames = lba + 150;
    b[at] = 0;
    b[at + 1] = uint8_t(frames / (60 * 75));
    b[at + 2] = uint8_t(frames / 75 % 60);
    b[at + 3] = uint8_t(frames % 75);
}

} // namespace targets::detail
