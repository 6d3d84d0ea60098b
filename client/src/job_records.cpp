/*
 * Turns a source plan and the job options into one of three fixed-layout request records and
 * returns it as a variant. BuildJobRecord first refuses whatever the chosen request cannot
 * express, then zeroes a record and lets the Put helpers fill it. The helpers are templates
 * because the three records share field names but not a type. They rely on the checks made before
 * them and on the zeroed record, so that order has to stay.
 */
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

// Offsets are carried in units of 512 bytes, so byte 1048576 becomes 2048. The cast keeps the
// value because BuildJobRecord has already refused larger quotients.
TrackRecord RecordOf(const PlannedTrack& track) {
    // The block size is the key: a change of key queues the change of block size.
    return TrackRecord{track.blockSize, track.blockSize, track.startLba,
                       uint32_t(track.fileOffset / kSourceUnit), track.blocks};
}

template <typename Request>
void PutCommon(Request& r, const SourcePlan& plan, const JobOptions& options) {
    r.pregapStartBlock = plan.pregap.startLba;
    r.pregapBlockSize = plan.pregap.blockSize;
    r.pregapBlocks = plan.pregap.blocks;
    r.bPregapHeaders = plan.pregap.headers ? 1 : 0;
    r.pregapTrackNumber = plan.pregap.trackNumber;
    r.numTracks = uint32_t(plan.tracks.size());
    r.blocksWritten = 0;
    // Only the low four bits are taken, so a write type of 0x13 would go out as 3.
    r.jobOptions = options.writeType & 0xF;
    r.refillPercent = options.refillPercent;
    // Decided at compile time for each record type: where the field does not exist the assignment
    // is dropped. The field has the opposite sense of the option.
    if constexpr (requires { r.bBuffered; })
        r.bBuffered = options.unbuffered ? 0 : 1;
}

template <typename Request>
void PutTracks(Request& r, const SourcePlan& plan, const JobOptions& options) {
    // Entries past the plan's last track stay zero from r{}; numTracks tells how many count.
    for (size_t i = 0; i < plan.tracks.size() && i < MAX_TRACKS; ++i)
        r.tracks[i] = RecordOf(plan.tracks[i]);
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
    // This also guards the later use of tracks[0] and the size of the record's track array.
    if (plan.tracks.empty() || plan.tracks.size() > MAX_TRACKS)
        throw PlanError("a job has 1 to " + std::to_string(MAX_TRACKS) + " tracks");
    if (options.fileOffset != 0 && options.kind != RequestKind::Ex)
        throw PlanError("--offset goes only with --request ex, the request that reads its source "
                        "at an offset");
    // Has to run before any RecordOf call, whose 32-bit cast would otherwise cut a large offset
    // short without a word.
    for (const auto& track : plan.tracks)
        if (track.fileOffset / kSourceUnit > UINT32_MAX)
            throw PlanError("track " + std::to_string(track.number) +
                            " starts beyond what a job "
                            "can address in its source");
    switch (options.kind) {
    case RequestKind::Ex: {
        if (plan.tracks.size() != 1)
            throw PlanError("the ex request carries one track; " + plan.file.string() + " has " +
                            std::to_string(plan.tracks.size()) + " (use --request ex2)");
        if (options.checksumOnly)
            throw PlanError("the ex request has no checksum-only field (use --request ex2)");
        if (options.unbuffered)
            throw PlanError("the ex request always reads through the page cache; --unbuffered "
                            "goes with the disc and ex2 requests");
        RECORD_DISC_EX_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, options);
        r.fileOffsetBase = options.fileOffset;
        r.track = RecordOf(plan.tracks[0]);
        return r;
    }
    case RequestKind::Disc: {
        RECORD_DISC_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, options);
        PutTracks(r, plan, options);
        return r;
    }
    case RequestKind::Ex2:
    default: {
        RECORD_DISC_EX2_REQUEST r{};
        PutName(r.fileName, objectName, options.kind);
        PutCommon(r, plan, options);
        PutTracks(r, plan, options);
        return r;
    }
    }
}

} // namespace kilnar_cli
