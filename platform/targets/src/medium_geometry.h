// What each kind of medium is: its address space and capacity, its profile, how it is
// written (sequentially, or overwritten once formatted), what it can be blanked or formatted
// to, and the write speeds a drive offers for it. One table holds every medium
// (medium_table.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "targets/medium.h"

namespace targets::detail {

enum class MediumFamily : uint8_t { Cd, Dvd, Bd };

// The blocks a BD-RE or BD-R keeps as spare areas for defect management, by the format that
// made them: the drive's default (inner 4,096 and outer 8,192 clusters), the largest (outer
// 16,384 more) and the smallest (the inner area alone).
inline constexpr int64_t kBdCluster = 32;
inline constexpr int64_t kBdDefaultSpare = (4'096 + 8'192) * kBdCluster;
inline constexpr int64_t kBdLargestSpare = (4'096 + 16'384) * kBdCluster;
inline constexpr int64_t kBdSmallestSpare = 4'096 * kBdCluster;

struct MediumGeometry {
    MediumKind kind = MediumKind::None;
    MediumFamily family = MediumFamily::Cd;
    uint16_t profile = 0;          // the current profile while the medium is recorded in sequence
    uint16_t formattedProfile = 0; // once formatted for overwriting (DVD-RW: restricted overwrite)
    int64_t firstWritable = 0;     // the CD pre-gap of track 1 starts 150 blocks before LBA 0
    int64_t endLba = 0;            // one past the last writable block of the unformatted medium
    uint32_t defaultBuffer = 4u << 20;
    // Blocks between the end of a closed session and the next track: a CD's lead-out, lead-in
    // and pre-gap (the first lead-out is longer than the later ones).
    int64_t firstSessionGap = 0;
    int64_t laterSessionGap = 0;
    // Blocks the drive records as one unit (a DVD ECC block, a BD cluster): a flush or close
    // pads a partial one, so next writable addresses and track starts are multiples of it.
    uint32_t recordingUnit = 1;
    int64_t layer0Blocks = 0; // a dual-layer disc's default layer 0 capacity; 0: one layer
    bool blankable = false;   // BLANK (CD-RW, DVD-RW)
    bool testWrite = false;   // the write-parameters page's Test Write (simulation)
    bool multiSession = true; // a closed session may leave the disc appendable
    // Overwritten in place once formatted: DVD+RW and BD-RE must be formatted before any
    // WRITE; a DVD-RW is recorded in sequence until it is formatted to restricted overwrite.
    bool overwritable = false;
    bool formatBeforeWrite = false;
    // A write once formatted must start on and cover whole recording units (restricted
    // overwrite); other overwritable media take any 2 KiB block.
    bool alignedOverwrite = false;
    bool formattable = false;    // FORMAT UNIT (DVD±RW, BD-RE, a blank BD-R's spare areas)
    int64_t formattedBlocks = 0; // the capacity of a full format (BD: with the default spares)
    uint8_t bookType = 0;        // DVD physical format information byte 0: book type, version
    uint64_t speed1x = 0;        // bytes per second
    std::span<const uint16_t> writeFactors; // tenths of 1x, fastest first

    bool isCd() const { return family == MediumFamily::Cd; }
    bool isBd() const { return family == MediumFamily::Bd; }
    int64_t sessionGap(uint32_t closedSessions) const {
        return closedSessions <= 1 ? firstSessionGap : laterSessionGap;
    }
};

const MediumGeometry& GeometryOf(MediumKind kind);

} // namespace targets::detail
