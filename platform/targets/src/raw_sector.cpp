/*
 * Turns one recorded block into the 2352 bytes of a CD sector. For 2048 and 2056-byte blocks the
 * order is fixed: data, then EDC, then P and Q parity, since each step covers bytes the one before
 * it wrote. The lookup tables behind both codes are built once, on first use.
 */
#include "raw_sector.h"

#include <algorithm>

namespace targets::detail {

namespace {

struct Tables {
    std::array<uint8_t, 256> gfDouble{}; // x -> x*2 in GF(2^8), polynomial 0x11D
    std::array<uint8_t, 256> gfUndo{};   // (x ^ x*2) -> x, to divide by 3
    std::array<uint32_t, 256> edc{};     // reflected CRC of polynomial 0x8001801B
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t doubled = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            gfDouble[i] = uint8_t(doubled);
            // Multiplying by 3 is one-to-one in this field, so the 256 passes fill each entry of
            // gfUndo exactly once.
            gfUndo[i ^ doubled] = uint8_t(i);
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
            edc[i] = crc;
        }
    }
};

const Tables& Gf() {
    static const Tables tables;
    return tables;
}

uint8_t Bcd(int value) {
    return uint8_t((value / 10) << 4 | (value % 10));
}

// One parity set (P: 86 columns of 24 symbols; Q: 52 diagonals of 43) over the 2340 bytes
// from the header on, written as two parity symbols per column.
void Parity(const uint8_t* data, size_t majorCount, size_t minorCount, size_t majorStep,
            size_t minorStep, uint8_t* out) {
    const Tables& gf = Gf();
    const size_t size = majorCount * minorCount;
    for (size_t major = 0; major < majorCount; ++major) {
        size_t index = (major >> 1) * majorStep + (major & 1);
        uint8_t a = 0;
        uint8_t b = 0;
        for (size_t minor = 0; minor < minorCount; ++minor) {
            const uint8_t symbol = data[index];
            index += minorStep;
            // A Q diagonal wraps round within its 2236 bytes; a P column passes its 2064 only
            // after its last symbol.
            if (index >= size)
                index -= size;
            a ^= symbol;
            b ^= symbol;
            a = gf.gfDouble[a];
        }
        // Picks the two symbols that bring both the plain and the weighted sum to zero. A lone 1
        // in last place leaves a = 2, b = 1: a becomes gfUndo[4 ^ 1] = 3, and the second symbol is
        // 3 ^ 1 = 2.
        a = gf.gfUndo[gf.gfDouble[a] ^ b];
        out[major] = a;
        out[major + majorCount] = uint8_t(a ^ b);
    }
}

void AddEcc(RawSector& sector) {
    Parity(&sector[12], 86, 24, 2, 86, &sector[0x81C]);
    // Q must follow P: its 2236 bytes take in the 172 parity bytes just written at 0x81C.
    Parity(&sector[12], 52, 43, 86, 88, &sector[0x8C8]);
}

void PutEdc(RawSector& sector, size_t from, size_t to) {
    const uint32_t edc = SectorEdc(std::span<const uint8_t>(&sector[from], to - from));
    for (int i = 0; i < 4; ++i)
        sector[to + i] = uint8_t(edc >> (8 * i));
}

} // namespace

uint32_t SectorEdc(std::span<const uint8_t> bytes) {
    const Tables& gf = Gf();
    uint32_t edc = 0;
    for (uint8_t byte : bytes)
        edc = (edc >> 8) ^ gf.edc[(edc ^ byte) & 0xFF];
    return edc;
}

RawSector MakeRawSector(int64_t lba, std::span<const uint8_t> block, uint32_t blockSize) {
    RawSector sector{};
    if (blockSize >= kRawSectorSize) {
        std::copy_n(block.begin(), kRawSectorSize, sector.begin());
        return sector;
    }
    std::fill(sector.begin() + 1, sector.begin() + 11, 0xFF); // sync: 00 FF*10 00
    const int64_t frames = lba + 150;                         // addresses count from 00:00:00
    // LBA 359,849 is frame 359,999, so 79:59:74, stored as 0x79 0x59 0x74.
    sector[12] = Bcd(int(frames / (60 * 75)));
    sector[13] = Bcd(int(frames / 75 % 60));
    sector[14] = Bcd(int(frames % 75));
    if (blockSize == 2048) {
        sector[15] = 1;
        std::copy_n(block.begin(), 2048, sector.begin() + 16);
        // Covers sync, header and data. The eight bytes after the EDC stay zero but still count in
        // the parity.
        PutEdc(sector, 0, 0x810);
        AddEcc(sector);
        return sector;
    }
    sector[15] = 2;
    if (blockSize == 2336) {
        std::copy_n(block.begin(), 2336, sector.begin() + 16);
        return sector;
    }
    // 2056: mode 2 form 1 with its subheader. Its parity is computed with a zero header.
    std::copy_n(block.begin(), 2056, sector.begin() + 16);
    // Unlike mode 1, this EDC leaves out sync and header, so it does not depend on the address.
    PutEdc(sector, 16, 0x818);
    const std::array<uint8_t, 4> header{sector[12], sector[13], sector[14], sector[15]};
    std::fill_n(sector.begin() + 12, 4, 0);
    AddEcc(sector);
    std::copy(header.begin(), header.end(), sector.begin() + 12);
    return sector;
}

} // namespace targets::detail
