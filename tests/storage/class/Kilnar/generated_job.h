// Recording jobs drawn at random from one seed: every request kind, track tables of every
// block size the recorder takes, pre-gaps with and without headers, sources with tracks in any
// order (and now and then a source cut short), pool sizes, low-water marks, write types, and fault
// scripts at random commands. Each job also says how the recorder must be set up for it and which
// outcomes are allowed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "job_request_builder.h"
#include "targets/emulated_recorder.h"
#include "targets/fault_rule.h"

namespace kilnar_test {

inline constexpr uint8_t kModelWrite10 = 0x2A;

struct GeneratedJob {
    uint64_t seed = 0;
    JobKind kind = kRecordDiscEx2;
    targets::MediumKind medium = targets::MediumKind::CdR;
    bool sessionAtOnce = false;
    uint32_t driveBlockSize = 2048; // what the write-parameters page selects (track at once)
    JobFields fields;
    std::vector<uint8_t> source;
    ULONG buffers = 16;
    std::vector<targets::FaultRule> faults;
    std::string faultText;
    bool abortMidway = false;
    // Some block of the job is not of the size the drive records: the job must fail.
    bool sizeMismatch = false;
    // A fault the writer cannot recover from may end the job; and a short transfer leaves
    // the blocks that did move on the disc.
    bool mayFail = false;
    bool garblesOnFailure = false;
    // The source ends inside a track: there are no bytes to record, and the job must fail.
    bool sourceShort = false;

    std::string describe() const {
        std::ostringstream out;
        out << "seed " << seed << ": " << kind.handler << " on "
            << (medium == targets::MediumKind::CdR        ? "CD-R"
                : medium == targets::MediumKind::DvdPlusR ? "DVD+R"
                                                          : "DVD-R")
            << (sessionAtOnce ? " session-at-once" : " track-at-once") << ", drive blocks "
            << driveBlockSize << ", " << buffers << " buffers, refill " << fields.refillPercent
            << "%, options 0x" << std::hex << fields.jobOptions << std::dec << ", buffered "
            << int(fields.bBuffered) << ", checksum-only " << int(fields.bChecksumOnly)
            << ", offset base " << fields.fileOffsetBase << ", blocksWritten "
            << fields.blocksWritten << ", source " << source.size() << " bytes\n  pre-gap "
            << fields.pregapBlocks << " x " << fields.pregapBlockSize << " at "
            << int32_t(fields.pregapStartBlock) << (fields.bPregapHeaders ? " with" : " without")
            << " headers (track " << int(fields.pregapTrackNumber) << ")\n";
        for (size_t i = 0; i < fields.numTracks; i++) {
            const TrackRecord& t = fields.tracks[i];
            out << "  track " << i << ": type " << t.dataType << ", " << t.blockSize
                << "-byte blocks at " << int32_t(t.startBlock) << ", " << t.nBlocks
                << " blocks from sector " << t.hdStartBlock << "\n";
        }
        out << "  faults: " << (faultText.empty() ? "none" : faultText)
            << (sourceShort ? "; the source ends inside a track" : "")
            << (abortMidway ? "; aborted midway" : "");
        return out.str();
    }
};

namespace detail {

inline int64_t FirstWritable(targets::MediumKind medium) {
    return medium == targets::MediumKind::CdR ? -150 : 0;
}

} // namespace detail

// Draws one job from `seed`.
inline GeneratedJob GenerateJob(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    const auto chance = [&](unsigned percent) { return below(100) < percent; };
    const auto pick = [&](const auto& values) { return values[size_t(below(std::size(values)))]; };

    GeneratedJob job;
    job.seed = seed;
    const JobKind kinds[] = {kRecordDisc, kRecordDiscEx, kRecordDiscEx2};
    job.kind = pick(kinds);
    const uint64_t mediumDraw = below(10);
    job.medium = mediumDraw < 6   ? targets::MediumKind::CdR
                 : mediumDraw < 8 ? targets::MediumKind::DvdPlusR
                                  : targets::MediumKind::DvdMinusR;
    const bool cd = job.medium == targets::MediumKind::CdR;
    job.sessionAtOnce = cd && chance(40);

    // Block sizes: what a track-at-once drive records is one size, the page's; a session-at-
    // once sheet gives each track its own (2056 has no data form there).
    const uint32_t cdSizes[] = {2048, 2056, 2336, 2352, 2448};
    const uint32_t sheetSizes[] = {2048, 2336, 2352, 2448};
    job.driveBlockSize = cd ? pick(cdSizes) : 2048;
    const auto trackSize = [&] {
        return job.sessionAtOnce ? pick(sheetSizes) : job.driveBlockSize;
    };

    JobFields& f = job.fields;
    f.fileName = job.kind.nameSize == 32 ? "\\??\\S:\\j.bin" : "\\??\\S:\\model\\source image.bin";
    const uint32_t maxTracks = job.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX ? 1 : 99;
    uint32_t numTracks = 1;
    if (maxTracks > 1)
        numTracks = chance(10) ? uint32_t(1 + below(maxTracks)) : uint32_t(1 + below(8));
    const uint32_t blockBudget = 2500;
    const uint32_t perTrack = std::max<uint32_t>(1, blockBudget / numTracks);

    // The disc: pre-gap and tracks one after the other from the first writable block.
    const int64_t first = detail::FirstWritable(job.medium);
    int64_t lba = first;
    f.pregapBlocks = chance(50) ? uint32_t(1 + below(cd ? 150 : 40)) : 0;
    f.pregapStartBlock = uint32_t(lba);
    lba += f.pregapBlocks;
    f.tracks.clear();
    uint32_t dataType = uint32_t(1 + below(3));
    for (uint32_t i = 0; i < numTracks; i++) {
        TrackRecord t{};
        if (chance(30))
            dataType = uint32_t(1 + below(3));
        t.dataType = dataType;
        t.blockSize = trackSize();
        t.startBlock = uint32_t(lba);
        t.nBlocks = uint32_t(1 + below(chance(20) ? perTrack : std::min<uint32_t>(perTrack, 200)));
        lba += t.nBlocks;
        f.tracks.push_back(t);
    }
    f.numTracks = numTracks;
    f.pregapBlockSize = f.pregapBlocks != 0
                            ? (job.sessionAtOnce ? f.tracks[0].blockSize : job.driveBlockSize)
                            : uint32_t(chance(50) ? 0 : pick(cdSizes));
    f.bPregapHeaders = uint8_t(chance(50));
    f.pregapTrackNumber = uint8_t(below(100));

    // A block the drive does not take (track at once only): the job must fail.
    if (!job.sessionAtOnce && chance(8)) {
        uint32_t other = cd ? pick(cdSizes) : pick(sheetSizes);
        if (other == job.driveBlockSize)
            other = job.driveBlockSize == 2048 ? 2352 : 2048;
        if (f.pregapBlocks != 0 && chance(30))
            f.pregapBlockSize = other;
        else
            f.tracks[size_t(below(numTracks))].blockSize = other;
        job.sizeMismatch = true;
    }

    // The source: each track's bytes at a sector of its own, in any order, with other bytes
    // between them; now and then the source ends inside the last track.
    if (job.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX)
        f.fileOffsetBase = chance(50) ? uint32_t(below(5000)) : 0;
    std::vector<size_t> order(numTracks);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    job.source.assign(f.fileOffsetBase, 0xE1);
    for (size_t n = 0; n < order.size(); n++) {
        TrackRecord& t = f.tracks[order[n]];
        const size_t misaligned = (job.source.size() - f.fileOffsetBase) % 512;
        if (misaligned != 0)
            job.source.resize(job.source.size() + 512 - misaligned, 0xEE);
        job.source.resize(job.source.size() + size_t(below(3)) * 512, 0xEE);
        const size_t at = job.source.size() - f.fileOffsetBase;
        t.hdStartBlock = uint32_t(at / 512);
        size_t bytes = size_t(t.nBlocks) * t.blockSize;
        if (n + 1 == order.size() && chance(5)) {
            bytes -= size_t(1 + below(bytes));
            job.sourceShort = true;
        }
        for (size_t i = 0; i < bytes; i++)
            job.source.push_back(uint8_t(rng()));
    }

    job.buffers = ULONG(16 + below(81));
    f.refillPercent = uint32_t(below(101));
    f.jobOptions = uint32_t(below(4));
    f.bBuffered = uint8_t(chance(50));
    f.bChecksumOnly = uint8_t(job.kind.code != IOCTL_CDRECORDER_RECORD_DISC_EX && chance(5));
    f.blocksWritten = chance(50) ? uint32_t(below(100000)) : 0;

    // Faults at random WRITEs: conditions the writer recovers from, and a short transfer.
    const uint32_t writes = uint32_t((lba - first) / 16 + 1);
    const uint32_t faultDraw = uint32_t(below(10));
    const uint32_t at = uint32_t(1 + below(writes));
    using targets::FaultRule;
    std::ostringstream text;
    if (!f.bChecksumOnly && faultDraw == 0) {
        const uint32_t polls = uint32_t(1 + below(5));
        job.faults = {
            FaultRule::checkCondition(kModelWrite10, targets::sense::kLongWriteInProgress).from(at),
            FaultRule::longWriteInProgress(polls)};
        text << "long write in progress at WRITE " << at << ", " << polls << " polls";
    } else if (!f.bChecksumOnly && faultDraw == 1) {
        job.faults = {
            FaultRule::checkCondition(kModelWrite10, targets::sense::kPowerOnReset).from(at)};
        text << "unit attention at WRITE " << at;
    } else if (!f.bChecksumOnly && faultDraw == 2) {
        job.faults = {
            FaultRule::transport(kModelWrite10, scsiport::TransportFailure::BusReset).from(at)};
        text << "bus reset at WRITE " << at;
    } else if (!f.bChecksumOnly && faultDraw == 3) {
        const uint32_t bytes = uint32_t(below(16 * 2448));
        job.faults = {FaultRule::shortTransfer(kModelWrite10, bytes).from(at)};
        job.mayFail = job.garblesOnFailure = true;
        text << "WRITE " << at << " cut to " << bytes << " bytes";
    }
    job.faultText = text.str();
    job.abortMidway = chance(4);
    return job;
}

} // namespace kilnar_test
