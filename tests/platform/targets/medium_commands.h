// The commands of blanking, formatting and reading a drive's configuration, as a host sends
// them to an emulated recorder, and what their answers hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "recorder_session.h"

namespace targets_test {

inline constexpr uint8_t kBlankDisc = 0b000, kMinimalBlank = 0b001, kBlankTrack = 0b010;

inline std::vector<uint8_t> BlankCdb(uint8_t type, bool immediate, uint32_t track = 0) {
    return {0xA1,
            uint8_t(type | (immediate ? 0x10 : 0)),
            uint8_t(track >> 24),
            uint8_t(track >> 16),
            uint8_t(track >> 8),
            uint8_t(track),
            0,
            0,
            0,
            0,
            0,
            0};
}

inline Answer Blank(scsiport::ScsiTarget& r, uint8_t type, bool immediate, uint32_t track = 0) {
    return Execute(r, BlankCdb(type, immediate, track));
}

// A format list: its header (FOV, and Immed when asked) and one format descriptor.
inline std::vector<uint8_t> FormatList(uint8_t type, uint8_t subtype, uint32_t blocks,
                                       bool immediate = false) {
    return {0,
            uint8_t(0x80 | (immediate ? 0x02 : 0)),
            0,
            8,
            uint8_t(blocks >> 24),
            uint8_t(blocks >> 16),
            uint8_t(blocks >> 8),
            uint8_t(blocks),
            uint8_t(type << 2 | subtype),
            0,
            0,
            0};
}

inline Answer FormatUnit(scsiport::ScsiTarget& r, uint8_t type, uint8_t subtype, uint32_t blocks,
                         bool immediate) {
    return Out(r, {0x04, 0x11, 0, 0, 0, 0}, FormatList(type, subtype, blocks, immediate));
}

// MODE SELECT of the write-parameters page as MODE SENSE gives it, with its Test Write bit
// (byte 2, bit 4) set or cleared.
inline Answer SelectTestWrite(scsiport::ScsiTarget& r, bool on) {
    const Answer sensed = In(r, {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 255, 0}, 255);
    EXPECT_TRUE(sensed.good());
    std::vector<uint8_t> list = sensed.data;
    list[0] = list[1] = 0;
    list[8 + 2] = uint8_t((list[8 + 2] & ~0x10) | (on ? 0x10 : 0));
    return Out(r, {0x55, 0x10, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, list);
}

struct FormatCapacities {
    uint32_t blocks = 0;        // of the current or maximum capacity descriptor
    uint8_t descriptorType = 0; // 1 unformatted, 2 formatted, 3 no medium
    struct Offer {
        uint8_t type;
        uint32_t blocks;
        uint32_t parameter;
        friend bool operator==(const Offer&, const Offer&) = default;
    };
    std::vector<Offer> offers;
};

inline FormatCapacities ReadFormatCapacities(scsiport::ScsiTarget& r) {
    const Answer a = In(r, WithAllocation({0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 252), 252);
    EXPECT_TRUE(a.good());
    FormatCapacities f;
    if (!a.good() || a.data.size() < 12)
        return f;
    f.blocks = Be32(a.data, 4);
    f.descriptorType = a.data[8] & 0x03;
    for (size_t at = 12; at + 8 <= std::min<size_t>(a.data.size(), 4u + a.data[3]); at += 8)
        f.offers.push_back(
            {uint8_t(a.data[at + 4] >> 2), Be32(a.data, at), Be32(a.data, at + 4) & 0xFFFFFF});
    return f;
}

// The features of the unit with their current bit, by code.
inline std::map<uint16_t, bool> FeaturesOf(scsiport::ScsiTarget& r) {
    const Answer a = In(r, WithAllocation({0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2048), 2048);
    EXPECT_TRUE(a.good());
    std::map<uint16_t, bool> features;
    for (size_t at = 8; at + 4 <= a.data.size(); at += 4 + a.data[at + 3])
        features[Be16(a.data, at)] = (a.data[at + 2] & 0x01) != 0;
    return features;
}

inline std::vector<uint16_t> CurrentFeatures(scsiport::ScsiTarget& r) {
    std::vector<uint16_t> current;
    for (const auto& [code, isCurrent] : FeaturesOf(r))
        if (isCurrent)
            current.push_back(code);
    return current;
}

inline uint16_t CurrentProfile(scsiport::ScsiTarget& r) {
    const Answer a = In(r, WithAllocation({0x46, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 8), 8);
    EXPECT_TRUE(a.good());
    return a.data.size() >= 8 ? Be16(a.data, 6) : 0;
}

// The sense of a TEST UNIT READY or REQUEST SENSE, with its progress indication if it has
// one.
struct Readiness {
    targets::SenseCode sense;
    std::optional<uint16_t> progress;
};

inline Readiness ProgressOf(const std::array<uint8_t, 18>& bytes, bool valid) {
    Readiness r{{}, std::nullopt};
    if (!valid)
        return r;
    r.sense = {uint8_t(bytes[2] & 0x0F), bytes[12], bytes[13]};
    if (bytes[15] & 0x80)
        r.progress = uint16_t(bytes[16] << 8 | bytes[17]);
    return r;
}

inline Readiness TestUnitReady(scsiport::ScsiTarget& r) {
    const Answer a = Execute(r, {0x00, 0, 0, 0, 0, 0});
    return ProgressOf(a.outcome.sense, a.outcome.senseValid);
}

inline Readiness RequestSense(scsiport::ScsiTarget& r) {
    const Answer a = In(r, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_TRUE(a.good());
    std::array<uint8_t, 18> bytes{};
    std::copy_n(a.data.begin(), std::min<size_t>(a.data.size(), 18), bytes.begin());
    return ProgressOf(bytes, a.data.size() >= 14);
}

// READ DISC INFORMATION: disc status (bits 1-0 of byte 2), last session state, byte 7.
struct DiscInformation {
    uint8_t discStatus = 0;
    uint8_t lastSessionState = 0;
    uint8_t backgroundFormat = 0;
    uint32_t lastPossibleLeadOut = 0;
};

inline DiscInformation ReadDiscInformation(scsiport::ScsiTarget& r) {
    const Answer a = In(r, WithAllocation({0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 34), 34);
    EXPECT_TRUE(a.good());
    DiscInformation d;
    if (a.data.size() < 24)
        return d;
    d.discStatus = a.data[2] & 0x03;
    d.lastSessionState = a.data[2] >> 2 & 0x03;
    d.backgroundFormat = a.data[7] & 0x03;
    d.lastPossibleLeadOut = Be32(a.data, 20);
    return d;
}

// READ TRACK INFORMATION by track number (0xFF: the invisible or open track).
struct TrackInformation {
    bool nextWritableValid = false;
    int64_t start = 0;
    int64_t nextWritable = 0;
    uint32_t freeBlocks = 0;
    uint32_t size = 0;
};

inline TrackInformation ReadTrackInformation(scsiport::ScsiTarget& r, uint8_t track = 0xFF) {
    const Answer a = In(r, WithAllocation({0x52, 1, 0, 0, 0, track, 0, 0, 0, 0}, 48), 48);
    EXPECT_TRUE(a.good());
    TrackInformation t;
    if (a.data.size() < 28)
        return t;
    t.nextWritableValid = (a.data[7] & 0x01) != 0;
    t.start = int32_t(Be32(a.data, 8));
    t.nextWritable = int32_t(Be32(a.data, 12));
    t.freeBlocks = Be32(a.data, 16);
    t.size = Be32(a.data, 24);
    return t;
}

inline Answer SynchronizeCache(scsiport::ScsiTarget& r) {
    return Execute(r, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

inline Answer CloseTrackSession(scsiport::ScsiTarget& r, uint8_t function, uint16_t number = 0) {
    return Execute(r, {0x5B, 0, function, 0, uint8_t(number >> 8), uint8_t(number), 0, 0, 0, 0});
}

} // namespace targets_test
