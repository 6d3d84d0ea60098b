// Every medium the emulated recorder takes, with the figures of real discs: 80-minute CDs,
// 4.7 GB single-layer and 8.5 GB dual-layer DVDs, 25 GB single-layer BDs.
#include <array>

#include "medium_geometry.h"

namespace targets {

namespace {

using detail::MediumFamily;
using detail::MediumGeometry;

constexpr uint64_t kCd1x = 176'400;
constexpr uint64_t kDvd1x = 1'385'000;
constexpr uint64_t kBd1x = 4'495'000;
constexpr uint32_t kMiB = 1u << 20;

// Write speeds in tenths of 1x, fastest first.
constexpr uint16_t kCdRSpeeds[] = {480, 400, 320, 240, 160, 80, 40};
constexpr uint16_t kCdRwSpeeds[] = {240, 160, 100, 40};
constexpr uint16_t kDvdRSpeeds[] = {160, 120, 80, 40, 20, 10};
constexpr uint16_t kDvdRwSpeeds[] = {60, 40, 20, 10};
constexpr uint16_t kDvdPlusRwSpeeds[] = {80, 40, 24};
constexpr uint16_t kDvdDlSpeeds[] = {80, 60, 40, 24};
constexpr uint16_t kBdRSpeeds[] = {120, 100, 80, 60, 40, 20};
constexpr uint16_t kBdReSpeeds[] = {20};

// CD: 359,849 blocks (79:59:74), written from the pre-gap of track 1 at LBA -150; a new
// session starts after lead-out, lead-in and pre-gap: 6,750 + 4,500 + 150 blocks after the
// first session, 2,250 + 4,500 + 150 after later ones.
// Single-layer DVD: 2,298,496 blocks (DVD-R, DVD-RW; 2,297,888 once a DVD-RW is formatted to
// restricted overwrite) or 2,295,104 (DVD+R, DVD+RW), recorded in 16-block ECC blocks. Dual
// layer: DVD+R DL 4,173,824 blocks (2,086,912 on layer 0), DVD-R DL 4,171,712 (2,085,856); in
// sequential recording a DVD-R DL holds one session. Book types (physical format information
// byte 0, with the part version): DVD-R 2, DVD-RW 3, DVD+RW 9, DVD+R 10, DVD+R DL 14.
// Single-layer BD: 12,219,392 blocks without spare areas, recorded in 32-block clusters.
constexpr int64_t kCdBlocks = 359'849;
constexpr int64_t kBdBlocks = 12'219'392;
constexpr uint32_t kBdCluster = uint32_t(detail::kBdCluster);

constexpr std::array<MediumGeometry, 10> kMedia{{
    {.kind = MediumKind::CdR,
     .family = MediumFamily::Cd,
     .profile = 0x0009,
     .formattedProfile = 0x0009,
     .firstWritable = -150,
     .endLba = kCdBlocks,
     .defaultBuffer = 2 * kMiB,
     .firstSessionGap = 11'400,
     .laterSessionGap = 6'900,
     .testWrite = true,
     .speed1x = kCd1x,
     .writeFactors = kCdRSpeeds},
    {.kind = MediumKind::CdRw,
     .family = MediumFamily::Cd,
     .profile = 0x000A,
     .formattedProfile = 0x000A,
     .firstWritable = -150,
     .endLba = kCdBlocks,
     .defaultBuffer = 2 * kMiB,
     .firstSessionGap = 11'400,
     .laterSessionGap = 6'900,
     .blankable = true,
     .testWrite = true,
     .speed1x = kCd1x,
     .writeFactors = kCdRwSpeeds},
    {.kind = MediumKind::DvdMinusR,
     .family = MediumFamily::Dvd,
     .profile = 0x0011,
     .formattedProfile = 0x0011,
     .endLba = 2'298'496,
     .recordingUnit = 16,
     .testWrite = true,
     .bookType = 0x25,
     .speed1x = kDvd1x,
     .writeFactors = kDvdRSpeeds},
    {.kind = MediumKind::DvdMinusRw,
     .family = MediumFamily::Dvd,
     .profile = 0x0014,
     .formattedProfile = 0x0013,
     .endLba = 2'298'496,
     .recordingUnit = 16,
     .blankable = true,
     .testWrite = true,
     .overwritable = true,
     .alignedOverwrite = true,
     .formattable = true,
     .formattedBlocks = 2'297'888,
     .bookType = 0x32,
     .speed1x = kDvd1x,
     .writeFactors = kDvdRwSpeeds},
    {.kind = MediumKind::DvdPlusR,
     .family = MediumFamily::Dvd,
     .profile = 0x001B,
     .formattedProfile = 0x001B,
     .endLba = 2'295'104,
     .recordingUnit = 16,
     .bookType = 0xA1,
     .speed1x = kDvd1x,
     .writeFactors = kDvdRSpeeds},
    {.kind = MediumKind::DvdPlusRw,
     .family = MediumFamily::Dvd,
     .profile = 0x001A,
     .formattedProfile = 0x001A,
     .endLba = 2'295'104,
     .recordingUnit = 16,
     .multiSession = false,
     .overwritable = true,
     .formatBeforeWrite = true,
     .formattable = true,
     .formattedBlocks = 2'295'104,
     .bookType = 0x92,
     .speed1x = kDvd1x,
     .writeFactors = kDvdPlusRwSpeeds},
    {.kind = MediumKind::DvdPlusRDl,
     .family = MediumFamily::Dvd,
     .profile = 0x002B,
     .formattedProfile = 0x002B,
     .endLba = 4'173'824,
     .recordingUnit = 16,
     .layer0Blocks = 2'086'912,
     .bookType = 0xE1,
     .speed1x = kDvd1x,
     .writeFactors = kDvdDlSpeeds},
    {.kind = MediumKind::DvdMinusRDl,
     .family = MediumFamily::Dvd,
     .profile = 0x0015,
     .formattedProfile = 0x0015,
     .endLba = 4'171'712,
     .recordingUnit = 16,
     .layer0Blocks = 2'085'856,
     .testWrite = true,
     .multiSession = false,
     .bookType = 0x26,
     .speed1x = kDvd1x,
     .writeFactors = kDvdDlSpeeds},
    {.kind = MediumKind::BdR,
     .family = MediumFamily::Bd,
     .profile = 0x0041,
     .formattedProfile = 0x0041,
     .endLba = kBdBlocks,
     .recordingUnit = kBdCluster,
     .formattable = true,
     .formattedBlocks = kBdBlocks - detail::kBdDefaultSpare,
     .speed1x = kBd1x,
     .writeFactors = kBdRSpeeds},
    {.kind = MediumKind::BdRe,
     .family = MediumFamily::Bd,
     .profile = 0x0043,
     .formattedProfile = 0x0043,
     .endLba = kBdBlocks,
     .recordingUnit = kBdCluster,
     .multiSession = false,
     .overwritable = true,
     .formatBeforeWrite = true,
     .formattable = true,
     .formattedBlocks = kBdBlocks - detail::kBdDefaultSpare,
     .speed1x = kBd1x,
     .writeFactors = kBdReSpeeds},
}};

struct Named {
    MediumKind kind;
    const char* name;
};
constexpr Named kNames[] = {
    {MediumKind::CdR, "cd-r"},
    {MediumKind::CdRw, "cd-rw"},
    {MediumKind::DvdMinusR, "dvd-r"},
    {MediumKind::DvdMinusRw, "dvd-rw"},
    {MediumKind::DvdPlusR, "dvd+r"},
    {MediumKind::DvdPlusRw, "dvd+rw"},
    {MediumKind::DvdPlusRDl, "dvd+r-dl"},
    {MediumKind::DvdMinusRDl, "dvd-r-dl"},
    {MediumKind::BdR, "bd-r"},
    {MediumKind::BdRe, "bd-re"},
};

constexpr std::array<MediumKind, 10> kAll{
    MediumKind::CdR,      MediumKind::CdRw,      MediumKind::DvdMinusR,  MediumKind::DvdMinusRw,
    MediumKind::DvdPlusR, MediumKind::DvdPlusRw, MediumKind::DvdPlusRDl, MediumKind::DvdMinusRDl,
    MediumKind::BdR,      MediumKind::BdRe};

} // namespace

const detail::MediumGeometry& detail::GeometryOf(MediumKind kind) {
    for (const MediumGeometry& medium : kMedia)
        if (medium.kind == kind)
            return medium;
    return kMedia.front(); // None: the drive answers as for a CD
}

std::span<const MediumKind> AllMedia() {
    return kAll;
}

const char* MediumName(MediumKind kind) {
    for (const Named& named : kNames)
        if (named.kind == kind)
            return named.name;
    return "none";
}

std::optional<MediumKind> MediumFromName(std::string_view name) {
    if (name == "none")
        return MediumKind::None;
    for (const Named& named : kNames)
        if (name == named.name)
            return named.kind;
    return std::nullopt;
}

uint64_t Speed1xOf(MediumKind kind) {
    return detail::GeometryOf(kind).speed1x;
}

} // namespace targets
