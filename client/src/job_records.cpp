#include "job_records.h"

#include <cstring>

namespace kilnar_cli {
namespace {

constexpr uint32_t kSourceUnit = 512;

// Needs a zeroed field. A name may have at most N - 1 characters: with a 256-byte field, 255 fit
// and 256 throw.
template <size_t N>
void PutName(char (&field)[N], const std::string& name, RequestKind kind) {
    if (name.size() >= N)
        throw PlanError("the source's object name " + name + " has " + std::to_string(name.size()) +
                        " characters; the " + RequestKindName(kind) + " request holds " +
                        std::to_string(N - 1) +
                        (kind == RequestKind::Disc ? " (use --request ex2)" : ""));
    // Copies no terminator; the zero that ends the name is the one the record's r{} left behind
    // it.
    std::memcpy(field, name.data(), name.size());
}

TrackRecord RecordOf(const SourceRun& run) {
    // The block size is the key: a change of key queues the change of block size.
    return TrackRecord{run.blockSize, run.blockSize, run.startLba,
                       uint32_t(run.fileOffset / kSourceUnit), run.blocks};
}

template <typename Request>
void PutCommon(Request& r, const SourcePlan& plan, const std::vector<SourceRun>& runs,
               const JobOptions& options) {
    r.pregapStartBlock = plan.pregap.startLba;
    r.pregapBlockSize = plan.pregap.blockSize;
    r.pregapBlocks = plan.pregap.blocks;
    r.bPregapHeaders = plan.pregap.headers ? 1 : 0;
    r.pregapTrackNumber = plan.pregap.trackNumber;
    r.numTracks = uint32_t(runs.size());
    r.blocksWritten = 0;
    r.jobOptions = options.writeType & 0xF;
    r.refillPercent = options.refillPercent;
    if constexpr (requires { r.bBuffered; })
        r.bBuffered = options.unbuffered ? 0 : 1;
}

template <typename Request>
void PutTracks(Request& r, const std::vector<SourceRun>& runs, const JobOptions& options) {
    for (size_t i = 0; i < runs.size() && i < MAX_TRACKS; ++i)
        r.tracks[i] = RecordOf(runs[i]);
    r.bChecksumOnly = options.checksumOnly ? 1 : 0;
}

} // namespace

const char* RequestKindName(RequestKind kind) {
    switch (kind) {
    case RequestKind::Disc:
        return "disc";
    case RequestKind::Ex:
        return "ex";
    case RequestKind::Ex2:
    default:
        return "ex2";
    }
}

JobRecord BuildJobRecord(const SourcePlan& plan, const std::string& objectName,
                         const JobOptions& options) {
    if (plan.tracks.empty() || JobRuns(plan).size() > MAX_TRACKS)
        throw PlanError("a job has 1 to " + std::to_string(MAX_TRACKS) + " tracks");
    if (options.fileOffset != 0 && options.kind != RequestKind::Ex)
        throw PlanError("--offset goes only with --request ex, the request that reads its source "
                        "at an offset");
    const std::vector<SourceRun> runs = JobRuns(plan);
    for (const auto& run : runs) {
        if (run.fileOffset / kSourceUnit > UINT32_MAX)
            throw PlanError("the track at LBA " + std::to_string(int32_t(run.startLba)) +
                            " starts beyond what a job can address in its source");
        // A plan the driver cannot read as it lies is staged first (source_staging.h).
        if (run.fileOffset % kSourceUnit != 0 || NeedsStaging(plan))
            throw PlanError("the track at LBA " + std::to_string(int32_t(run.startLba)) +
                            " cannot be read from " + plan.file.string() +
                            " as it lies: the job needs a staged copy of its tracks");
    }
    switch (options.kind) {
    case RequestKind::Ex: {
        if (runs.size() != 1)
            throw PlanError("the ex request carries one track; " + plan.file.string() + " has " +
                            std::to_string(runs.size()) + " (use --request ex2)");
        if (options.checksumOnly)
            throw PlanError("the ex request has no checksum-only field (use --request ex2)");
        if (options.unbuffered)
            throw PlanError("the ex request always reads through the page cache; --unbuffered "
                            "goes with the disc and ex2 requests");
        RECORD_DISC_EX_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, runs, options);
        r.fileOffsetBase = options.fileOffset;
        r.track = RecordOf(runs[0]);
        return r;
    }
    case RequestKind::Disc: {
        RECORD_DISC_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, runs, options);
        PutTracks(r, runs, options);
        return r;
    }
    case RequestKind::Ex2:
    default: {
        RECORD_DISC_EX2_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, runs, options);
        PutTracks(r, runs, options);
        return r;
    }
    }
}

} // namespace kilnar_cli
