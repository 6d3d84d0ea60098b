// Recording jobs drawn at random from one seed: every request kind, track tables of every
// block size the recorder takes, pre-gaps with and without headers, sources with tracks in any
// order (now and then cut short, failing to read, changed while read, or larger than the
// medium), pool sizes, low-water marks and write types. A job says how the client prepares the
// drive for it and closes the disc after it, what else uses the recorder meanwhile, and which
// outcomes are allowed (the fault draw, generated_faults.h, adds to them).
//
// A job's disc addresses count from the first block a blank disc of its medium takes; the
// runner moves them to where the disc takes its next block (after the sessions before it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_request_builder.h"
#include "source_image.h"
#include "targets/emulated_recorder.h"
#include "targets/fault_rule.h"

namespace kilnar_test {

namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSynchronizeCache = 0x35;
inline constexpr uint8_t kCloseTrackSession = 0x5B;
inline constexpr uint8_t kSendCueSheet = 0x5D;
} // namespace op

// SRB statuses a status record reports.
namespace srb {
inline constexpr uint8_t kAborted = 0x02;
inline constexpr uint8_t kError = 0x04;
inline constexpr uint8_t kBusy = 0x05;
inline constexpr uint8_t kSelectionTimeout = 0x0A;
inline constexpr uint8_t kCommandTimeout = 0x0B;
inline constexpr uint8_t kBusReset = 0x0E;
inline constexpr uint8_t kParityError = 0x0F;
} // namespace srb

inline constexpr uint32_t kPacketBlocks = 64;
inline constexpr uint32_t kWriteBlocks = 16;

// What the client does with the disc once the job is complete.
enum class Closing { None, Track, Session, Finalize };

// What happens to the source while the job reads it, at one of its reads.
enum class SourceEvent {
    None,
    ReadFails,   // that read fails, as a bad sector does
    Overwritten, // just before that read, bytes of the file are written over in place
    Replaced,    // just before that read, another file is renamed over the source's name
};

// Others at the recorder while the job runs.
struct SideActivities {
    bool passThroughs = false; // commands no fault rule of the job matches
    bool poolChanges = false;  // allocations and releases, which must be refused
    bool statusPolls = false;  // from a second handle
    std::optional<uint32_t> abortAtPoll;
    std::optional<uint32_t> removalAtPoll; // the recorder is pulled out
};

// The command a certain failure names in the status record.
struct FailedCommand {
    uint8_t opcode = op::kWrite10;
    int64_t lba = 0;
    uint32_t blocks = 0;
};

// How a job that can end only one way must end.
struct CertainEnd {
    uint32_t status = RECSTAT_WRITE_ERROR;
    uint8_t srbStatus = 0; // 0: not looked at
    std::optional<targets::SenseCode> sense;
    std::optional<FailedCommand> failed;
    std::optional<int64_t> recordedEnd; // the recording's end before any pad, when known
};

// One way a job may end before it is complete (a fault, the source, an abort).
struct Ender {
    std::string what;
    bool completeAllowed = false; // it may also not fire at all
    std::set<uint32_t> statuses;
    std::optional<int64_t> endAtMost; // no block at or after this address, when it fires
    std::optional<CertainEnd> certain;
};

struct GeneratedJob {
    uint64_t seed = 0;
    JobKind kind = kRecordDiscEx2;
    targets::MediumKind medium = targets::MediumKind::CdR;
    bool sessionAtOnce = false;
    uint32_t driveBlockSize = 2048; // what the write-parameters page selects (track at once)
    JobFields fields;
    SourceImage source;
    uint32_t buffers = 16;

    std::vector<targets::FaultRule> faults;
    std::vector<std::string> faultNotes;
    uint32_t cueSheetTries = 2; // the client sends a refused sheet once more, then records anyway
    Closing closing = Closing::None;
    SourceEvent sourceEvent = SourceEvent::None;
    uint32_t sourceEventRead = 0; // the data packet whose read meets the event
    SourceImage changedSource;    // what the file holds after the event
    SideActivities side;

    std::vector<Ender> enders;
    // A block of the job is not of the size the drive records: from here on the disc may
    // hold blocks the drive took wrongly.
    std::optional<int64_t> garbledFrom;
    // Names of the cases the job holds, so that a test can pick one job of each.
    std::set<std::string> cases;

    [[nodiscard]] bool checksumOnly() const { return fields.bChecksumOnly != 0; }
    [[nodiscard]] bool flushFree() const {
        const uint32_t writeType = fields.jobOptions & 0xF;
        return writeType == 1 || writeType == 2;
    }
    [[nodiscard]] int64_t firstLba() const {
        return fields.pregapBlocks != 0 ? int32_t(fields.pregapStartBlock)
                                        : int32_t(fields.tracks[0].startBlock);
    }
    [[nodiscard]] int64_t endLba() const {
        const TrackRecord& last = fields.tracks[fields.numTracks - 1];
        return int64_t(int32_t(last.startBlock)) + last.nBlocks;
    }
    // Moves every disc address by `delta` blocks.
    void moveBy(int64_t delta) {
        fields.pregapStartBlock = uint32_t(int64_t(int32_t(fields.pregapStartBlock)) + delta);
        for (TrackRecord& t : fields.tracks)
            t.startBlock = uint32_t(int64_t(int32_t(t.startBlock)) + delta);
        for (targets::FaultRule& rule : faults) {
            if (rule.firstLba)
                *rule.firstLba += delta;
            if (rule.lastLba)
                *rule.lastLba += delta;
        }
        if (garbledFrom)
            *garbledFrom += delta;
        for (Ender& e : enders) {
            if (e.endAtMost)
                *e.endAtMost += delta;
            if (e.certain && e.certain->recordedEnd)
                *e.certain->recordedEnd += delta;
            if (e.certain && e.certain->failed && e.certain->failed->opcode == op::kWrite10)
                e.certain->failed->lba += delta;
        }
    }

    // The source stays as it is while it is read.
    void withoutSourceEvent() {
        if (sourceEvent == SourceEvent::None)
            return;
        const bool fails = sourceEvent == SourceEvent::ReadFails;
        sourceEvent = SourceEvent::None;
        changedSource = SourceImage();
        cases.erase("source read fails");
        cases.erase("source overwritten");
        cases.erase("source renamed over");
        if (fails)
            std::erase_if(enders, [](const Ender& e) { return e.what == kReadFails; });
    }

    static constexpr const char* kReadFails = "a read of the source fails";

    std::string describe() const;
};

namespace detail {

inline int64_t FirstWritable(targets::MediumKind medium) {
    return medium == targets::MediumKind::CdR ? -150 : 0;
}

// splitmix64's mixing step.
inline uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// `n` bytes of the stream that `seed` starts.
inline void FillStream(uint8_t* out, size_t n, uint64_t seed) {
    uint64_t word = seed;
    for (size_t i = 0; i < n; i += 8) {
        word = Mix(word + 0x9E3779B97F4A7C15ULL);
        for (size_t b = 0; b < 8 && i + b < n; b++)
            out[i + b] = uint8_t(word >> (8 * b));
    }
}

inline const char* MediumName(targets::MediumKind medium) {
    return medium == targets::MediumKind::CdR        ? "CD-R"
           : medium == targets::MediumKind::DvdPlusR ? "DVD+R"
                                                     : "DVD-R";
}

inline const char* ClosingName(Closing closing) {
    switch (closing) {
    case Closing::Track:
        return "close track";
    case Closing::Session:
        return "close session";
    case Closing::Finalize:
        return "finalize";
    case Closing::None:
        break;
    }
    return "leave open";
}

} // namespace detail

// Where the writer's WRITE that holds `lba` begins and ends: the pre-gap and every track are
// sent in packets of 64 blocks, each in WRITEs of at most 16, from their first block.
struct Chunk {
    int64_t first = 0;
    int64_t end = 0;
    uint32_t blockSize = 0;
};
inline std::optional<Chunk> ChunkOf(const GeneratedJob& job, int64_t lba) {
    const JobFields& f = job.fields;
    const auto within = [lba](int64_t start, int64_t count, uint32_t size) -> std::optional<Chunk> {
        if (lba < start || lba >= start + count)
            return std::nullopt;
        const int64_t first = start + (lba - start) / kWriteBlocks * kWriteBlocks;
        return Chunk{first, std::min<int64_t>(first + kWriteBlocks, start + count), size};
    };
    if (auto c = within(int32_t(f.pregapStartBlock), f.pregapBlocks, f.pregapBlockSize))
        return c;
    for (uint32_t t = 0; t < f.numTracks; t++)
        if (auto c =
                within(int32_t(f.tracks[t].startBlock), f.tracks[t].nBlocks, f.tracks[t].blockSize))
            return c;
    return std::nullopt;
}

// The data packets of the job in the order the reader reads them: track by track, 64 blocks
// each but the last of a track. (The pre-gap is made, not read.)
struct DataPacket {
    int64_t firstLba;
    uint32_t blocks;
};
inline std::vector<DataPacket> DataPackets(const GeneratedJob& job) {
    std::vector<DataPacket> packets;
    for (uint32_t t = 0; t < job.fields.numTracks; t++) {
        const TrackRecord& track = job.fields.tracks[t];
        for (uint32_t done = 0; done < track.nBlocks; done += kPacketBlocks)
            packets.push_back({int64_t(int32_t(track.startBlock)) + done,
                               std::min(kPacketBlocks, track.nBlocks - done)});
    }
    return packets;
}

inline std::string GeneratedJob::describe() const {
    std::ostringstream out;
    out << "job seed " << seed << ": " << kind.handler << " on " << detail::MediumName(medium)
        << (sessionAtOnce ? " session-at-once" : " track-at-once") << ", drive blocks "
        << driveBlockSize << ", " << buffers << " buffers, refill " << fields.refillPercent
        << "%, options 0x" << std::hex << fields.jobOptions << std::dec << ", buffered "
        << int(fields.bBuffered) << ", checksum-only " << int(fields.bChecksumOnly)
        << ", offset base " << fields.fileOffsetBase << ", blocksWritten " << fields.blocksWritten
        << ", source " << source.size() << " bytes, then " << detail::ClosingName(closing)
        << "\n  pre-gap " << fields.pregapBlocks << " x " << fields.pregapBlockSize << " at "
        << int32_t(fields.pregapStartBlock) << (fields.bPregapHeaders ? " with" : " without")
        << " headers (track " << int(fields.pregapTrackNumber) << ")\n";
    for (size_t i = 0; i < fields.numTracks; i++) {
        const TrackRecord& t = fields.tracks[i];
        out << "  track " << i << ": type " << t.dataType << ", " << t.blockSize
            << "-byte blocks at " << int32_t(t.startBlock) << ", " << t.nBlocks
            << " blocks from sector " << t.hdStartBlock << "\n";
    }
    out << "  cases:";
    for (const std::string& c : cases)
        out << " [" << c << "]";
    for (const std::string& note : faultNotes)
        out << "\n  fault: " << note;
    for (const Ender& e : enders)
        out << "\n  may end it: " << e.what;
    return out.str();
}

// Draws one job for `medium` from `seed`; `appended`: the disc already holds sessions, so the
// job records track at once after them. Without `withBytes` the job is only planned: its
// sources hold zeros, everything else is as drawn.
inline GeneratedJob GenerateJob(uint64_t seed, targets::MediumKind medium, bool appended,
                                bool withBytes = true) {
    std::mt19937_64 rng(seed);
    const auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    const auto chance = [&](unsigned percent) { return below(100) < percent; };
    const auto pick = [&](const auto& values) { return values[size_t(below(std::size(values)))]; };

    GeneratedJob job;
    job.seed = seed;
    job.medium = medium;
    const JobKind kinds[] = {kRecordDisc, kRecordDiscEx, kRecordDiscEx2};
    job.kind = pick(kinds);
    const bool cd = medium == targets::MediumKind::CdR;
    job.sessionAtOnce = cd && !appended && chance(40);
    if (job.sessionAtOnce)
        job.cases.insert("session at once");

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
    const int64_t first = detail::FirstWritable(medium);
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

    job.buffers = uint32_t(16 + below(81));
    f.refillPercent = uint32_t(below(101));
    f.jobOptions = uint32_t(below(4));
    f.bBuffered = uint8_t(chance(50));
    f.bChecksumOnly = uint8_t(job.kind.code != IOCTL_CDRECORDER_RECORD_DISC_EX && chance(5));
    f.blocksWritten = chance(50) ? uint32_t(below(100000)) : 0;
    if (job.checksumOnly())
        job.cases.insert("checksum only");

    // A block the drive does not take (track at once only): the job must fail.
    if (!job.sessionAtOnce && chance(8)) {
        uint32_t other = cd ? pick(cdSizes) : pick(sheetSizes);
        if (other == job.driveBlockSize)
            other = job.driveBlockSize == 2048 ? 2352 : 2048;
        if (f.pregapBlocks != 0 && chance(30)) {
            f.pregapBlockSize = other;
            job.garbledFrom = int32_t(f.pregapStartBlock);
        } else {
            TrackRecord& t = f.tracks[size_t(below(numTracks))];
            t.blockSize = other;
            job.garbledFrom = int32_t(t.startBlock);
        }
        job.cases.insert("block size the drive does not take");
        // A checksum-only job sends nothing the drive could refuse.
        if (!job.checksumOnly())
            job.enders.push_back({"a block size the drive does not take",
                                  false,
                                  {RECSTAT_WRITE_ERROR},
                                  std::nullopt,
                                  std::nullopt});
    }

    // The source: each track's bytes at a sector of its own, in any order, with other bytes
    // between them; now and then the source ends inside the last track it holds.
    if (job.kind.code == IOCTL_CDRECORDER_RECORD_DISC_EX)
        f.fileOffsetBase = chance(50) ? uint32_t(below(5000)) : 0;
    std::vector<size_t> order(numTracks);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint8_t> source(f.fileOffsetBase, 0xE1);
    for (size_t n = 0; n < order.size(); n++) {
        TrackRecord& t = f.tracks[order[n]];
        const size_t misaligned = (source.size() - f.fileOffsetBase) % 512;
        if (misaligned != 0)
            source.resize(source.size() + 512 - misaligned, 0xEE);
        source.resize(source.size() + size_t(below(3)) * 512, 0xEE);
        const size_t at = source.size() - f.fileOffsetBase;
        t.hdStartBlock = uint32_t(at / 512);
        size_t bytes = size_t(t.nBlocks) * t.blockSize;
        if (n + 1 == order.size() && chance(5)) {
            bytes -= size_t(1 + below(bytes));
            // The read of the packet whose blocks the source no longer holds fails.
            const int64_t shortAt = int64_t(int32_t(t.startBlock)) +
                                    int64_t(bytes / t.blockSize) / kPacketBlocks * kPacketBlocks;
            job.enders.push_back(
                {"the source ends inside a track",
                 false,
                 {RECSTAT_READ_FAILED},
                 shortAt,
                 CertainEnd{RECSTAT_READ_FAILED, 0, std::nullopt, std::nullopt, std::nullopt}});
            job.cases.insert("source cut short");
        }
        // The track's bytes from a stream of their own, so that a plan draws the same job
        // without them.
        const size_t trackAt = source.size();
        source.resize(trackAt + bytes, 0);
        detail::FillStream(source.data() + trackAt, withBytes ? bytes : 0, rng());
    }
    job.source = SourceImage(std::move(source));

    // What happens to the source while it is read (not to a source cut short: one end is
    // enough to judge).
    const std::vector<DataPacket> packets = DataPackets(job);
    if (job.enders.empty() && chance(8)) {
        job.sourceEventRead = uint32_t(below(packets.size()));
        const uint32_t event = uint32_t(below(3));
        if (event == 0) {
            job.sourceEvent = SourceEvent::ReadFails;
            job.enders.push_back(
                {GeneratedJob::kReadFails,
                 false,
                 {RECSTAT_READ_FAILED},
                 packets[job.sourceEventRead].firstLba,
                 CertainEnd{RECSTAT_READ_FAILED, 0, std::nullopt, std::nullopt, std::nullopt}});
            job.cases.insert("source read fails");
        } else {
            // Written over in place: the reads from there on see the new bytes. Renamed over:
            // the job still reads the file it opened.
            job.sourceEvent = event == 1 ? SourceEvent::Overwritten : SourceEvent::Replaced;
            std::vector<uint8_t> changed = job.source.kept();
            const size_t from = size_t(below(changed.size()));
            const size_t to = std::min(changed.size(), from + 1 + size_t(below(256 * 1024)));
            const uint64_t stream = rng();
            if (withBytes && job.sourceEvent == SourceEvent::Overwritten)
                detail::FillStream(changed.data() + from, to - from, stream);
            else if (withBytes)
                detail::FillStream(changed.data(), changed.size(), stream);
            job.changedSource = SourceImage(std::move(changed));
            job.cases.insert(job.sourceEvent == SourceEvent::Overwritten ? "source overwritten"
                                                                         : "source renamed over");
        }
    }

    if (!job.checksumOnly()) {
        const uint32_t draw = uint32_t(below(10));
        job.closing = draw < 5   ? Closing::None
                      : draw < 7 ? Closing::Track
                      : draw < 9 ? Closing::Session
                                 : Closing::Finalize;
        if (job.closing != Closing::None)
            job.cases.insert(detail::ClosingName(job.closing));
    }

    SideActivities& side = job.side;
    side.passThroughs = chance(25);
    side.poolChanges = chance(15);
    side.statusPolls = chance(25);
    if (chance(4)) {
        side.abortAtPoll = uint32_t(below(20));
        job.enders.push_back({"an abort", true, {RECSTAT_ABORTED}, std::nullopt, std::nullopt});
        job.cases.insert("abort");
    }
    if (side.passThroughs)
        job.cases.insert("pass-throughs during the job");
    if (side.poolChanges)
        job.cases.insert("pool changes during the job");
    if (side.statusPolls)
        job.cases.insert("status polls from a second handle");
    return job;
}

// A CD-R job whose single track runs past the end of the medium, with a source computed
// rather than kept: the drive refuses the WRITE that reaches past its last block.
inline GeneratedJob GenerateTooLargeJob(uint64_t seed, int64_t endLba) {
    std::mt19937_64 rng(seed);
    GeneratedJob job;
    job.seed = seed;
    job.medium = targets::MediumKind::CdR;
    job.kind = rng() % 2 ? kRecordDiscEx2 : kRecordDisc;
    JobFields& f = job.fields;
    f.fileName = job.kind.nameSize == 32 ? "\\??\\S:\\j.bin" : "\\??\\S:\\model\\source image.bin";
    f.pregapBlocks = 150;
    f.pregapStartBlock = uint32_t(-150);
    f.pregapBlockSize = 2048;
    const int64_t first = 0;
    const uint32_t blocks = uint32_t(endLba - first + 1 + int64_t(rng() % 3000));
    f.tracks = {TrackRecord{1, 2048, uint32_t(first), 0, blocks}};
    f.numTracks = 1;
    f.bBuffered = 1;
    f.jobOptions = uint32_t(rng() % 4);
    job.buffers = 96;
    job.source = SourceImage::Computed(uint64_t(blocks) * 2048, rng());
    const Chunk refused = *ChunkOf(job, endLba);
    job.enders.push_back(
        {"the image is larger than the medium",
         false,
         {RECSTAT_WRITE_ERROR},
         refused.first,
         CertainEnd{
             RECSTAT_WRITE_ERROR, srb::kError, targets::sense::kLbaOutOfRange,
             FailedCommand{op::kWrite10, refused.first, uint32_t(refused.end - refused.first)},
             refused.first}});
    job.cases.insert("image larger than the medium");
    return job;
}

} // namespace kilnar_test
