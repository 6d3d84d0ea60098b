// Building the raw 2352-byte CD sector of a recorded block, for BIN/CUE export: sync,
// header (address and mode), user data, and for form-1 data the error detection code and
// the P and Q error correction parity the drive adds when it burns.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace targets::detail {

inline constexpr size_t kRawSectorSize = 2352;
using RawSector = std::array<uint8_t, kRawSectorSize>;

// The raw sector at `lba` for a block recorded with `blockSize` (2048: mode 1; 2056 and
// 2336: mode 2; 2352 and 2448: already raw, the first 2352 bytes).
RawSector MakeRawSector(int64_t lba, std::span<const uint8_t> block, uint32_t blockSize);

// The 32-bit error detection code over `bytes` (as stored, least significant byte first).
uint32_t SectorEdc(std::span<const uint8_t> bytes);

} // namespace targets::detail
