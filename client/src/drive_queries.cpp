#include "drive_queries.h"

#include <algorithm>

#include <fmt/format.h>

#include "names.h"
#include "sense.h"

namespace kilnar_cli {
namespace {

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// A drive answers the first command after power-on, reset or a disc change with a unit
// attention; that command is worth sending once more.
kilnar::ScsiResult AfterAttention(kilnar::Device& device, std::span<const uint8_t> cdb,
                                  std::span<uint8_t> data) {
    auto result = device.scsi(cdb, data, false);
    const auto sense = DecodeSense(result.sense);
    // Key 0x06 is UNIT ATTENTION. Other failures are returned as they came, and the second answer
    // is final even if it is another attention.
    if (!result.good() && kilnar::Succeeded(result.status) && sense && sense->key == 0x06)
        result = device.scsi(cdb, data, false);
    return result;
}

// A disc address of READ DISC INFORMATION: minutes, seconds and frames on a CD, else an LBA.
int64_t DiscAddress(const std::vector<uint8_t>& b, size_t at, bool msf) {
    if (!msf)
        return int32_t(Be32(b, at));
    constexpr int64_t kFramesBeforeLbaZero = 150;
    return (int64_t(b[at + 1]) * 60 + b[at + 2]) * 75 + b[at + 3] - kFramesBeforeLbaZero;
}

std::optional<TrackInfo> ReadTrack(kilnar::Device& device, uint32_t number) {
    constexpr uint8_t kByTrackNumber = 0x01;
    std::vector<uint8_t> info(36);
    const uint8_t cdb[10] = {0x52,
                             kByTrackNumber,
                             uint8_t(number >> 24),
                             uint8_t(number >> 16),
                             uint8_t(number >> 8),
                             uint8_t(number),
                             0,
                             0,
                             uint8_t(info.size()),
                             0};
    const auto result = device.scsi(cdb, info, false);
    if (!result.good() || result.dataLength < 28)
        return std::nullopt;
    TrackInfo track;
    track.number = uint32_t(info[2]) | (result.dataLength > 32 ? uint32_t(info[32]) << 8 : 0);
    track.session = uint32_t(info[3]) | (result.dataLength > 33 ? uint32_t(info[33]) << 8 : 0);
    track.start = int32_t(Be32(info, 8));
    track.size = Be32(info, 24);
    track.blank = (info[6] & 0x40) != 0;
    const bool nextWritableValid = (info[7] & 0x01) != 0;
    track.open = !track.blank && nextWritableValid;
    if (nextWritableValid) {
        track.nextWritable = int32_t(Be32(info, 12));
        track.freeBlocks = Be32(info, 16);
    }
    return track;
}

constexpr uint32_t kInvisibleTrack = 0xFF;
constexpr size_t kPerformanceHeader = 8;
constexpr size_t kPerformanceDescriptor = 16;

// Where the descriptors of a GET PERFORMANCE answer start: as many as its header's data length
// counts, within the bytes that came. A drive may send its whole allocation length with
// whatever its buffer held beyond the descriptors.
std::vector<size_t> PerformanceDescriptors(const std::vector<uint8_t>& answer, uint32_t moved) {
    std::vector<size_t> starts;
    if (moved < kPerformanceHeader)
        return starts;
    // The data length counts the bytes after its own four.
    const uint64_t counted = uint64_t(Be32(answer, 0)) + 4;
    const uint64_t end = std::min<uint64_t>({counted, moved, answer.size()});
    for (size_t at = kPerformanceHeader; at + kPerformanceDescriptor <= end;
         at += kPerformanceDescriptor)
        starts.push_back(at);
    return starts;
}

} // namespace

std::string CommandFailure(const char* command, const kilnar::ScsiResult& result) {
    // Sense data is used only when the request itself succeeded; otherwise the request status and
    // SRB status are shown.
    if (const auto sense = DecodeSense(result.sense); sense && kilnar::Succeeded(result.status))
        return fmt::format("{}: {}", command, SenseSummary(*sense));
    return fmt::format("{}: status {} srb status 0x{:02x}", command, StatusName(result.status),
                       result.srbStatus);
}

std::optional<uint16_t> CurrentProfile(kilnar::Device& device) {
    std::vector<uint8_t> header(8);
    // The 8-byte feature header of GET CONFIGURATION is enough, because its last two bytes hold
    // the current profile. No feature descriptors are requested.
    const uint8_t cdb[10] = {0x46, 0, 0, 0, 0, 0, 0, 0, uint8_t(header.size()), 0};
    const auto result = AfterAttention(device, cdb, header);
    if (!result.good() || result.dataLength < header.size())
        return std::nullopt;
    return uint16_t(header[6] << 8 | header[7]);
}

bool IsCdProfile(uint16_t profile) {
    return profile >= 0x0008 && profile <= 0x000A;
}

bool IsBdProfile(uint16_t profile) {
    return profile >= 0x0040 && profile <= 0x004F;
}

std::string ProfileName(uint16_t profile) {
    struct Named {
        uint16_t profile;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {0x0000, "none"},
        {0x0008, "CD-ROM"},
        {kProfileCdR, "CD-R"},
        {kProfileCdRw, "CD-RW"},
        {0x0010, "DVD-ROM"},
        {kProfileDvdMinusR, "DVD-R"},
        {0x0012, "DVD-RAM"},
        {kProfileDvdMinusRwOverwrite, "DVD-RW (restricted overwrite)"},
        {kProfileDvdMinusRw, "DVD-RW"},
        {kProfileDvdMinusRDl, "DVD-R DL"},
        {0x0016, "DVD-R DL (layer jump)"},
        {kProfileDvdPlusRw, "DVD+RW"},
        {kProfileDvdPlusR, "DVD+R"},
        {kProfileDvdPlusRDl, "DVD+R DL"},
        {0x0040, "BD-ROM"},
        {kProfileBdR, "BD-R"},
        {0x0042, "BD-R (random recording)"},
        {kProfileBdRe, "BD-RE"},
    };
    for (const Named& named : kNames)
        if (named.profile == profile)
            return named.name;
    return fmt::format("profile 0x{:04X}", profile);
}

const char* DiscStatusName(DiscStatus status) {
    switch (status) {
    case DiscStatus::Blank:
        return "blank";
    case DiscStatus::Appendable:
        return "appendable";
    case DiscStatus::Complete:
    default:
        return "complete";
    }
}

double SpeedOf1x(uint16_t profile) {
    return IsCdProfile(profile) ? 176.4 : IsBdProfile(profile) ? 4495.0 : 1385.0;
}

std::optional<DiscState> ReadDiscState(kilnar::Device& device, std::string& failure) {
    std::vector<uint8_t> info(34);
    const uint8_t cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, uint8_t(info.size()), 0};
    const auto result = AfterAttention(device, cdb, info);
    if (!result.good() || result.dataLength < 12) {
        failure = CommandFailure("READ DISC INFORMATION", result);
        return std::nullopt;
    }
    constexpr uint8_t kSessionEmpty = 0;
    DiscState state;
    const uint8_t status = info[2] & 0x03;
    state.status = status == 0   ? DiscStatus::Blank
                   : status == 1 ? DiscStatus::Appendable
                                 : DiscStatus::Complete;
    const uint8_t lastSessionState = info[2] >> 2 & 0x03;
    const uint32_t sessions = uint32_t(info[4]) | uint32_t(info[9]) << 8;
    // An empty last session (the one a next recording would open) holds nothing yet.
    state.sessions = sessions - (lastSessionState == kSessionEmpty && sessions > 0 ? 1 : 0);
    state.lastTrack = uint32_t(info[6]) | uint32_t(info[11]) << 8;
    for (uint32_t number = 1; number <= state.lastTrack; ++number) {
        const auto track = ReadTrack(device, number);
        if (!track)
            break;
        if (track->nextWritable)
            state.writable = *track;
        if (track->blank) {
            if (!state.nextWritable)
                state.nextWritable = track->start;
            continue;
        }
        state.tracks.push_back(*track);
    }
    // An open track's next writable address comes from the invisible track's answer.
    if (state.status != DiscStatus::Complete && !state.writable)
        if (const auto invisible = ReadTrack(device, kInvisibleTrack);
            invisible && invisible->nextWritable)
            state.writable = *invisible;
    if (state.status != DiscStatus::Complete && !state.nextWritable && state.writable)
        state.nextWritable = state.writable->nextWritable;
    constexpr uint32_t kUnset = 0xFFFFFFFF;
    if (state.status != DiscStatus::Complete && result.dataLength >= 24 &&
        Be32(info, 20) != kUnset) {
        const auto profile = CurrentProfile(device);
        state.lastLeadOutStart = DiscAddress(info, 20, profile && IsCdProfile(*profile));
    }
    return state;
}

WriteSpeeds ReadWriteSpeeds(kilnar::Device& device, uint16_t profile) {
    WriteSpeeds speeds;
    if (IsCdProfile(profile)) {
        std::vector<uint8_t> page(255);
        const uint8_t cdb[10] = {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, uint8_t(page.size()), 0};
        const auto result = device.scsi(cdb, page, false);
        constexpr size_t kHeader = 8;
        if (!result.good() || result.dataLength < kHeader + 32 || (page[kHeader] & 0x3F) != 0x2A)
            return speeds;
        const size_t end = std::min<size_t>(result.dataLength, kHeader + 2 + page[kHeader + 1]);
        speeds.current = Be16(page, kHeader + 28);
        const uint16_t count = Be16(page, kHeader + 30);
        for (size_t i = 0, at = kHeader + 32; i < count && at + 4 <= end; ++i, at += 4)
            speeds.offered.push_back(Be16(page, at + 2));
        return speeds;
    }
    constexpr uint8_t kWriteSpeedDescriptors = 0x03;
    constexpr uint16_t kMostDescriptors = 64;
    std::vector<uint8_t> out(kPerformanceHeader + kPerformanceDescriptor * kMostDescriptors);
    const uint8_t cdb[12] = {0xAC, 0, 0, 0, 0, 0, 0, 0, 0, kMostDescriptors, kWriteSpeedDescriptors,
                             0};
    auto result = device.scsi(cdb, out, false);
    if (result.good())
        for (const size_t at : PerformanceDescriptors(out, result.dataLength))
            if (const uint32_t speed = Be32(out, at + 12); speed != 0)
                speeds.offered.push_back(speed);
    // Nominal write performance: the speed the drive writes at now.
    std::vector<uint8_t> nominal(kPerformanceHeader + kPerformanceDescriptor);
    const uint8_t performance[12] = {0xAC, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0};
    result = device.scsi(performance, nominal, false);
    if (result.good())
        for (const size_t at : PerformanceDescriptors(nominal, result.dataLength))
            if (const uint32_t speed = Be32(nominal, at + 4); speed != 0)
                speeds.current = speed;
    return speeds;
}

} // namespace kilnar_cli
