/*
 * Checks that an ISO image fits the place it was laid out for, and makes the writes a recording
 * job leaves over on an overwritable disc. PlanInPlace comes before the job: it may shorten the
 * plan's track, and it notes in an InPlaceWork what remains to be written. FinishInPlace takes
 * that record after the job, reads the image file again at the noted offsets and writes through
 * SCSI commands, so the file must stay unchanged in between. Errors travel as text, with an empty
 * string for success.
 */
#include "in_place_recording.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "iso_volume.h"
#include "medium_check.h"

namespace kilnar_cli {
namespace {

// Closing and flushing take minutes on a real drive; each command may wait that long.
constexpr uint16_t kFlushTimeoutSeconds = 900;
// What one WRITE of the CLI's carries: 16 blocks, a DVD's ECC block.
constexpr uint32_t kWriteBlocks = 16;

// The common ending for refusals where the image was made for the wrong address and has to be
// rebuilt.
std::string Again(const std::string& name) {
    return fmt::format("make it again with -C $(kilnar info {} --msinfo); nothing was recorded",
                       name);
}

// `blocks` of the image from `offset`, zeros after its end up to a whole `unit`.
std::vector<uint8_t> ReadBlocks(const std::filesystem::path& file, uint64_t offset, uint32_t blocks,
                                uint32_t unit, std::string& failure) {
    // Rounds up to whole units: 5 blocks with a unit of 16 give a 16-block buffer, of which the
    // file fills 5 and the rest stays zero. `unit` must not be 0.
    const uint32_t whole = (blocks + unit - 1) / unit * unit;
    std::vector<uint8_t> bytes(size_t(whole) * 2048, 0);
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(offset));
    // Only the real blocks are asked for, and all of them must arrive. A file that can't be opened
    // fails here too. The buffer is returned at full size either way, so callers must test
    // `failure` before using it.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size_t(blocks) * 2048)))
        failure = "cannot read " + file.string() + " for the blocks written after the job";
    return bytes;
}

// READ(10) or WRITE(10) of `bytes` at `lba`, 16 blocks a command. Empty on success.
std::string Transfer(kilnar::Device& device, uint32_t lba, std::span<uint8_t> bytes, bool write,
                     const char* what) {
    // The buffer must hold whole 2048-byte blocks, since a remainder would be left out.
    const auto blocks = uint32_t(bytes.size() / 2048);
    for (uint32_t done = 0; done < blocks; done += kWriteBlocks) {
        // The last command takes what is left: 40 blocks go as 16, 16 and 8. On a disc that needs
        // whole 16-block units, the caller must supply an aligned address and a padded buffer.
        const uint32_t count = std::min(kWriteBlocks, blocks - done);
        const uint32_t at = lba + done;
        const uint8_t cdb[10] = {uint8_t(write ? 0x2A : 0x28),
                                 0,
                                 uint8_t(at >> 24),
                                 uint8_t(at >> 16),
                                 uint8_t(at >> 8),
                                 uint8_t(at),
                                 0,
                                 0,
                                 uint8_t(count),
                                 0};
        const auto result = device.scsi(cdb, bytes.subspan(size_t(done) * 2048, count * 2048u),
                                        write, kFlushTimeoutSeconds);
        // Stops at the first command that fails; blocks written by earlier commands stay on the
        // disc.
        if (!result.good())
            return fmt::format("{}: {}", what,
                               CommandFailure(write ? "WRITE(10)" : "READ(10)", result));
    }
    return {};
}

// `blocks` of the disc from `lba`, read through the pass-through.
std::vector<uint8_t> ReadDiscBlocks(kilnar::Device& device, uint32_t lba, uint32_t blocks,
                                    std::string& failure) {
    // With a failure already set the disc is not read and the buffer stays zero. That lets a
    // caller chain two reads and test `failure` once after both.
    std::vector<uint8_t> bytes(size_t(blocks) * 2048);
    if (failure.empty())
        failure = Transfer(device, lba, bytes, false, "the disc's first 64 KiB");
    return bytes;
}

std::string Write(kilnar::Device& device, uint32_t lba, std::vector<uint8_t>& bytes,
                  const char* what) {
    return Transfer(device, lba, bytes, true, what);
}

std::string Flush(kilnar::Device& device) {
    // A zero address and a zero count cover the whole cache. Immed is not set, so the answer comes
    // only when the drive has finished, hence the long timeout.
    const uint8_t cdb[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto result = device.scsi(cdb, {}, false, kFlushTimeoutSeconds);
    return result.good() ? std::string() : CommandFailure("SYNCHRONIZE CACHE", result);
}

// Returns the reason for a refusal, or an empty string. `work` may be partly filled when it
// refuses, so it counts only when the result is empty.
std::string PlanForOverwrite(kilnar::Device& device, const std::string& name, uint16_t profile,
                             const std::optional<DiscState>& disc, SourcePlan& plan,
                             InPlaceWork& work) {
    const std::string medium = ProfileName(profile);
    // When the disc's state is unknown this check is passed over, and the job goes on.
    if (disc && disc->status != DiscStatus::Complete)
        return fmt::format("the {} in {} is not formatted: kilnar format {} first; nothing was "
                           "recorded",
                           medium, name, name);
    if (plan.kind != "iso" || plan.tracks.size() != 1 || plan.pregap.blocks != 0)
        return fmt::format("a {} is written in place from one ISO image of 2048-byte blocks; "
                           "{} is not one",
                           medium, plan.file.string());
    PlannedTrack& track = plan.tracks.front();
    const uint32_t start = track.startLba;
    // An image for LBA 0 begins the file system afresh and brings its own descriptors, so the
    // superblock steps are for later sessions only.
    if (start != 0) {
        const auto volume = ReadDiscVolume(device, 0);
        if (!volume)
            return fmt::format("{} is a session laid out for LBA {} (made with -C), but the disc "
                               "in {} holds no ISO 9660 file system to grow: record a first "
                               "session (made without -C); nothing was recorded",
                               plan.file.string(), start, name);
        const int64_t end = NextSuperblockBoundary(volume->blocks);
        // Starting exactly at the boundary is allowed; one block before it is refused.
        if (start < end)
            return fmt::format("{} starts at LBA {}, inside the file system on the disc in {} "
                               "(it reaches LBA {}): {}",
                               plan.file.string(), start, name, end, Again(name));
        // Its volume descriptors go to LBA 16 on: they must end where the first session's do,
        // or they would overwrite what the first session keeps after its own.
        std::string failure;
        const auto session = ReadBlocks(plan.file, track.fileOffset, kSuperblockBlocks, 1, failure);
        const auto present = ReadDiscBlocks(device, 0, kSuperblockBlocks, failure);
        if (!failure.empty())
            return failure;
        // Lengths are block counts from LBA 0, so the last block is one less. If the session needs
        // 19 and the disc has 18, block 18 would be overwritten and the session is refused; equal
        // or shorter passes.
        const auto length = SuperblockLength(session);
        const auto onDisc = SuperblockLength(present);
        if (!length || !onDisc)
            return fmt::format("{} no volume descriptor set within its first 64 KiB",
                               length ? "the disc in " + name + " has"
                                      : plan.file.string() + " has");
        if (*length > *onDisc)
            return fmt::format("the volume descriptors of {} reach block {}, past the first "
                               "session's (block {}): at LBA 0 they would overwrite what the "
                               "first session keeps there; make both sessions with the same "
                               "options (-J, -R, -b); nothing was recorded",
                               plan.file.string(), *length - 1, *onDisc - 1);
        work.superblock = true;
        work.superblockBlocks = *length;
        work.sessionStartOffset = track.fileOffset;
        // Must be taken before the track is trimmed below: the file system's end includes the tail
        // blocks that the job itself won't record.
        work.sessionEnd = start + track.blocks;
    }
    if (profile == kProfileDvdMinusRwOverwrite) {
        // Whole ECC blocks only: the job takes the whole ones, the CLI the rest.
        work.unit = 16;
        if (start % work.unit != 0)
            return fmt::format("a restricted-overwrite DVD-RW is written in whole 32 KiB blocks, "
                               "and {} starts at LBA {}, inside one: {}",
                               plan.file.string(), start, Again(name));
        // Trimming would leave the job no blocks at all.
        if (track.blocks < work.unit)
            return plan.file.string() + " is smaller than one 32 KiB block of a DVD-RW";
        // For a start at LBA 320 and 1000 blocks, the tail is 8 blocks at LBA 1312, and the job
        // keeps 992. The tail's address is a multiple of 16 because the start was checked to be
        // one.
        work.tailBlocks = track.blocks % work.unit;
        work.tailLba = start + track.blocks - work.tailBlocks;
        work.tailFileOffset = track.fileOffset + uint64_t(track.blocks - work.tailBlocks) * 2048;
        track.blocks -= work.tailBlocks;
        // The single piece carries its own count, which has to follow the track's.
        if (track.pieces.size() == 1)
            track.pieces.front().blocks = track.blocks;
    }
    return {};
}

} // namespace

InPlaceWork PlanInPlace(kilnar::Device& device, const std::string& name,
                        const std::optional<uint16_t>& profile,
                        const std::optional<DiscState>& disc, SourcePlan& plan,
                        std::string& failure) {
    InPlaceWork work;
    work.file = plan.file;
    if (profile && IsOverwritable(*profile)) {
        // Set before the checks, so it tells how the medium is written even when the plan is
        // refused.
        work.inPlace = true;
        failure = PlanForOverwrite(device, name, *profile, disc, plan, work);
        return work;
    }
    const uint32_t start = plan.sessionStart;
    // An image for LBA 0 makes no claim about an earlier session, and without the disc's state
    // there is nothing to compare with.
    if (start == 0 || !disc)
        return work;
    // Blank discs get their own advice, since rebuilding for another address wouldn't help.
    // Otherwise the addresses must match exactly; a disc with no next writable address compares
    // unequal and is refused as "none".
    if (disc->status == DiscStatus::Blank)
        failure = fmt::format("{} is a session laid out for LBA {} (made with -C), but the disc "
                              "in {} is blank: record a first session (made without -C); nothing "
                              "was recorded",
                              plan.file.string(), start, name);
    else if (disc->nextWritable != int64_t(start))
        failure = fmt::format("{} is laid out for LBA {}, but the next writable address of the "
                              "disc in {} is {}: {}",
                              plan.file.string(), start, name,
                              disc->nextWritable ? std::to_string(*disc->nextWritable)
                                                 : std::string("none"),
                              Again(name));
    return work;
}

// Speaks of the tail and superblock as done, so it is true only after FinishInPlace has succeeded.
std::string InPlaceWords(const InPlaceWork& work) {
    std::string words = "Written in place; the disc stays writable, with no session to close";
    if (work.tailBlocks != 0)
        words += fmt::format("; the image's last {} blocks went after the job, in a whole "
                             "{}-block unit",
                             work.tailBlocks, work.unit);
    if (work.superblock)
        words += fmt::format("; the superblock at LBA 0 now covers the file system up to LBA {}",
                             work.sessionEnd);
    return words;
}

std::string FinishInPlace(kilnar::Device& device, const InPlaceWork& work) {
    if (std::string failure = Flush(device); !failure.empty())
        return failure;
    std::string failure;
    // The tail goes before the superblock. If it fails, the function returns with LBA 0 untouched,
    // and the file system there does not yet claim the incomplete session.
    if (work.tailBlocks != 0) {
        auto tail = ReadBlocks(work.file, work.tailFileOffset, work.tailBlocks, work.unit, failure);
        if (failure.empty())
            failure = Write(device, work.tailLba, tail, "the image's last blocks");
        if (!failure.empty())
            return failure;
    }
    if (work.superblock) {
        // The session's system area and volume descriptors over the disc's first 64 KiB, the
        // rest of it as the first session left it: whole 64 KiB written, as any medium takes.
        auto superblock = ReadDiscBlocks(device, 0, kSuperblockBlocks, failure);
        const auto session =
            ReadBlocks(work.file, work.sessionStartOffset, work.superblockBlocks, 1, failure);
        // Covers both reads. Writing after a failed one would put zeros over the first session's
        // structures.
        if (!failure.empty())
            return failure;
        // The copy fits because planning refused any session whose descriptors reach past those on
        // the disc. The patch has to follow it, or the copy would undo the new volume size.
        std::copy(session.begin(), session.end(), superblock.begin());
        PatchSuperblock(superblock, work.sessionEnd);
        if (failure = Write(device, 0, superblock, "the superblock at LBA 0"); !failure.empty())
            return failure;
    }
    // The writes above may still be in the drive's buffer, so success is reported only if this
    // flush succeeds.
    return Flush(device);
}

} // namespace kilnar_cli
