/*
 * Classifies a raw CD sector, says where its parts lie and builds the sub-channel bytes that go
 * with a block. The functions share no state: LayoutOf takes the type SectorTypeOf returns, and
 * RawSubchannel takes the Q bytes PositionQ fills in and checksums.
 */
#include "cd_sectors.h"

namespace targets::detail {

namespace {

constexpr size_t kRawModeByte = 15;
constexpr size_t kSubheaderAt = 16;
constexpr uint8_t kFormTwo = 0x20; // submode bit 5

// Holds for 0 to 99: 42 gives 0x42, but 100 would give 0xA0, which is not BCD.
uint8_t Bcd(int64_t value) {
    return uint8_t((value / 10) << 4 | (value % 10));
}

// 4500 frames are one minute and give 01:00:00; the count must not be negative.
void PutMsf(uint8_t* at, int64_t frames) {
    at[0] = Bcd(frames / (60 * 75));
    at[1] = Bcd(frames / 75 % 60);
    at[2] = Bcd(frames % 75);
}

} // namespace

SectorType SectorTypeOf(std::span<const uint8_t> raw, bool audio) {
    if (audio)
        return SectorType::CdDa;
    // A mode byte other than 2, mode 0 included, is reported as mode 1.
    if (raw[kRawModeByte] != 2)
        return SectorType::ModeOne;
    // Four bytes stored twice, so a mode 2 sector must come with at least 24 bytes.
    const auto sub = raw.subspan(kSubheaderAt, 8);
    if (sub[0] != sub[4] || sub[1] != sub[5] || sub[2] != sub[6] || sub[3] != sub[7])
        return SectorType::ModeTwoFormless;
    return (sub[2] & kFormTwo) ? SectorType::ModeTwoFormTwo : SectorType::ModeTwoFormOne;
}

SectorLayout LayoutOf(SectorType type) {
    constexpr SectorPart kSync{0, 12}, kHeader{12, 4};
    switch (type) {
    case SectorType::CdDa:
        return {{}, {}, {}, {0, 2352}, {}};
    case SectorType::ModeTwoFormless:
        return {kSync, kHeader, {}, {16, 2336}, {}};
    case SectorType::ModeTwoFormOne:
        return {kSync, kHeader, {16, 8}, {24, 2048}, {2072, 280}};
    case SectorType::ModeTwoFormTwo:
        return {kSync, kHeader, {16, 8}, {24, 2324}, {2348, 4}};
    case SectorType::ModeOne:
    case SectorType::Any:
        break;
    }
    // Any shares the mode 1 layout.
    return {kSync, kHeader, {}, {16, 2048}, {2064, 288}};
}

uint16_t QCrc(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (const uint8_t byte : bytes) {
        crc ^= uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return uint16_t(~crc);
}

QChannel PositionQ(const QPosition& p) {
    constexpr uint8_t kAdrPosition = 1;
    QChannel q{};
    q[0] = uint8_t((p.control & 0x0F) << 4 | kAdrPosition);
    q[1] = Bcd(p.track);
    q[2] = Bcd(p.index);
    // In a pre-gap the time runs down to index 1; from there on it counts up.
    const int64_t relative = p.lba < p.index1Start ? p.index1Start - p.lba : p.lba - p.index1Start;
    PutMsf(&q[3], relative);
    // The disc time starts two seconds before LBA 0, so block 0 reads 00:02:00.
    PutMsf(&q[7], p.lba + 150);
    const uint16_t crc = QCrc(std::span(q).first(10));
    q[10] = uint8_t(crc >> 8);
    q[11] = uint8_t(crc);
    return q;
}

std::array<uint8_t, 96> RawSubchannel(const QChannel& q, bool pause) {
    constexpr uint8_t kP = 0x80, kQ = 0x40;
    std::array<uint8_t, 96> raw{};
    // Q goes out most significant bit first: i = 10 takes bit 5 of q[1].
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint8_t((pause ? kP : 0) | (((q[i / 8] >> (7 - i % 8)) & 1) ? kQ : 0));
    return raw;
}

} // namespace targets::detail
