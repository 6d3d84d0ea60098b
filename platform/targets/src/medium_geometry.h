// What each kind of medium is: its address space, profile and drive buffer default.
#pragma once

#include <cstdint>

#include "targets/emulated_recorder.h"

namespace targets::detail {

struct MediumGeometry {
    bool isCd;
    int64_t firstWritable; // the CD pre-gap of track 1 starts 150 blocks before LBA 0
    int64_t endLba;        // one past the last writable block (the last possible lead-out)
    uint16_t profile;
    uint32_t defaultBuffer;
    int64_t sessionGap; // blocks between the end of a closed session and the next track
    // Blocks the drive records as one unit (a DVD ECC block): a flush or close pads a partial
    // one, so next writable addresses and track starts are multiples of it.
    uint32_t recordingUnit;
};

inline const MediumGeometry& GeometryOf(MediumKind kind) {
    // CD-R 80 minutes: 359,849 blocks; single-layer DVD-R: 2,298,496 blocks, DVD+R:
    // 2,295,104. A CD's next session starts after lead-out (6750), lead-in (4500) and pre-gap
    // (150). DVD±R record in 16-block ECC blocks.
    static constexpr MediumGeometry kCdR{true, -150, 359'849, 0x0009, 2u << 20, 11'400, 1};
    static constexpr MediumGeometry kDvdMinusR{false, 0, 2'298'496, 0x0011, 4u << 20, 0, 16};
    static constexpr MediumGeometry kDvdPlusR{false, 0, 2'295'104, 0x001B, 4u << 20, 0, 16};
    switch (kind) {
    case MediumKind::DvdMinusR:
        return kDvdMinusR;
    case MediumKind::DvdPlusR:
        return kDvdPlusR;
    case MediumKind::CdR:
    case MediumKind::None:
        break;
    }
    return kCdR;
}

} // namespace targets::detail
