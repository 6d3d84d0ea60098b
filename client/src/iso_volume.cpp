#include "iso_volume.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace kilnar_cli {
namespace {

constexpr size_t kFirstDescriptor = 16;
constexpr uint8_t kPrimary = 1, kSupplementary = 2, kTerminator = 255;
constexpr size_t kVolumeSpaceSize = 80; // both-endian 32 bits: little at 80, big at 84
constexpr size_t kRootRecord = 156;     // the root directory record
constexpr size_t kExtent = 2;           // a directory record's extent, little-endian first

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void PutBoth32(std::span<uint8_t> b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b[at + size_t(i)] = uint8_t(value >> (8 * i));
        b[at + 7 - size_t(i)] = uint8_t(value >> (8 * i));
    }
}

bool IsDescriptor(std::span<const uint8_t> block, uint8_t type) {
    return block.size() >= kIsoSector && block[0] == type &&
           std::memcmp(&block[1], "CD001", 5) == 0;
}

// The "." entry a directory starts with, naming its own first block.
bool StartsWithSelfEntry(std::span<const uint8_t> block, uint32_t extent) {
    constexpr size_t kNameLength = 32, kName = 33, kSmallestRecord = 34;
    return block[0] >= kSmallestRecord && Le32(block, kExtent) == extent &&
           block[kNameLength] == 1 && block[kName] == 0;
}

} // namespace

std::optional<IsoVolume> ParsePrimaryVolume(std::span<const uint8_t> block) {
    if (!IsDescriptor(block, kPrimary))
        return std::nullopt;
    return IsoVolume{Le32(block, kVolumeSpaceSize), Le32(block, kRootRecord + kExtent)};
}

std::optional<IsoVolume> ReadDiscVolume(kilnar::Device& device, int64_t sessionStart) {
    const auto lba = uint32_t(sessionStart + int64_t(kFirstDescriptor));
    std::vector<uint8_t> block(kIsoSector);
    const uint8_t cdb[10] = {
        0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0,
        1,    0};
    const auto result = device.scsi(cdb, block, false);
    if (!result.good() || result.dataLength < kIsoSector)
        return std::nullopt;
    return ParsePrimaryVolume(block);
}

std::optional<uint32_t> IsoSessionStart(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> block(kIsoSector);
    const auto readBlock = [&](uint64_t index) {
        in.clear();
        in.seekg(std::streamoff(index * kIsoSector));
        return bool(in.read(reinterpret_cast<char*>(block.data()), kIsoSector));
    };
    if (!readBlock(kFirstDescriptor))
        return std::nullopt;
    const auto volume = ParsePrimaryVolume(block);
    if (!volume)
        return std::nullopt;
    // The root directory lies after the descriptors; in an image laid out from 0 at its own
    // block, in a later session's image as far before it as the session starts.
    for (uint64_t index = kFirstDescriptor + 1; readBlock(index); ++index) {
        if (index > volume->rootExtent)
            break;
        if (StartsWithSelfEntry(block, volume->rootExtent))
            return uint32_t(volume->rootExtent - index);
    }
    return std::nullopt;
}

std::optional<uint32_t> SuperblockLength(std::span<const uint8_t> blocks) {
    for (size_t index = kFirstDescriptor;
         (index + 1) * kIsoSector <= blocks.size() && index < kSuperblockBlocks; ++index)
        if (IsDescriptor(blocks.subspan(index * kIsoSector, kIsoSector), kTerminator))
            return uint32_t(index + 1);
    return std::nullopt;
}

void PatchSuperblock(std::span<uint8_t> superblock, uint32_t sessionEnd) {
    for (size_t index = kFirstDescriptor; (index + 1) * kIsoSector <= superblock.size(); ++index) {
        const auto block = superblock.subspan(index * kIsoSector, kIsoSector);
        if (IsDescriptor(block, kTerminator))
            break;
        if (IsDescriptor(block, kPrimary) || IsDescriptor(block, kSupplementary))
            PutBoth32(block, kVolumeSpaceSize, sessionEnd);
    }
}

} // namespace kilnar_cli
