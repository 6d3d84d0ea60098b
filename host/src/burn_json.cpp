/*
 * Translates packed driver structures into JSON and settles a job's outcome from two separate
 * reports. JobJson builds the job object that NoteFinalStatus later needs for block totals and the
 * checksum-only flag. NoteDigest fills in the source and calls JudgeSource, which acts only when
 * an outcome is already there. NoteFinalStatus overwrites the outcome without judging, so when it
 * comes last, JudgeSource has to be called after it.
 */
#include "burn_json.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace kilnar_host::detail {
namespace {

using nlohmann::json;

// The separator goes between bytes only: 2a and 00 with a space give "2a 00", and a length of zero
// gives "".
std::string Hex(const uint8_t* bytes, size_t length, const char* separator) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += fmt::format("{}{:02x}", i == 0 ? "" : separator, bytes[i]);
    return text;
}

// Null for a status without a name here, which OutcomeText then writes as its number.
const char* OutcomeName(uint32_t status) {
    switch (status) {
    case RECSTAT_IDLE:
        return "RECSTAT_IDLE";
    case RECSTAT_IN_PROCESS:
        return "RECSTAT_IN_PROCESS";
    case RECSTAT_COMPLETE:
        return "RECSTAT_COMPLETE";
    case RECSTAT_WRITE_ERROR:
        return "RECSTAT_WRITE_ERROR";
    case RECSTAT_OPEN_FAILED:
        return "RECSTAT_OPEN_FAILED";
    case RECSTAT_READ_FAILED:
        return "RECSTAT_READ_FAILED";
    case RECSTAT_QUEUE_EMPTY:
        return "RECSTAT_QUEUE_EMPTY";
    case RECSTAT_REFILL_TIMEOUT:
        return "RECSTAT_REFILL_TIMEOUT";
    case RECSTAT_INVALID_ACTION:
        return "RECSTAT_INVALID_ACTION";
    case RECSTAT_QUEUE_FAILED:
        return "RECSTAT_QUEUE_FAILED";
    case RECSTAT_ABORTED:
        return "RECSTAT_ABORTED";
    default:
        return nullptr;
    }
}

// A name that fills the whole field has no terminator, so the search for one stops at the field's
// size.
std::string FixedText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// A field of one of the driver's records, copied. The records are packed (the driver's layout)
// and may lie at any address, and JSON takes what it is given by reference: a reference to a
// packed field may be misaligned.
template <typename T>
T Field(T value) {
    return value;
}

json TrackJson(const TrackRecord& track) {
    // The start block is read as signed because addresses before the program area are negative:
    // 0xFFFFFF6A becomes -150. The offset is widened before it is multiplied, since 8388608
    // sectors of 512 bytes already make 4294967296, one more than 32 bits hold.
    return {{"dataType", Field(track.dataType)},
            {"blockSize", Field(track.blockSize)},
            {"startBlock", int32_t(track.startBlock)},
            {"sourceOffset", uint64_t(track.hdStartBlock) * 512},
            {"blocks", Field(track.nBlocks)}};
}

// The fields every job record has, whichever request carried it.
template <typename Request>
json CommonJobJson(const Request& r) {
    // jobOptions carries two values: the low four bits are the write type and the rest the flags,
    // so 0x25 gives writeType 5 and jobFlags 2.
    return {{"pregap",
             {{"startBlock", int32_t(r.pregapStartBlock)},
              {"blockSize", Field(r.pregapBlockSize)},
              {"blocks", Field(r.pregapBlocks)},
              {"headers", r.bPregapHeaders != 0},
              {"trackNumber", Field(r.pregapTrackNumber)}}},
            {"writeType", r.jobOptions & 0x0F},
            {"jobFlags", r.jobOptions >> 4},
            {"refillPercent", Field(r.refillPercent)}};
}

template <typename Request>
bool Take(std::span<const uint8_t> input, Request& request) {
    // Longer input is accepted and its tail ignored. The copy gives the caller a properly placed
    // record whatever the alignment of the input bytes.
    if (input.size() < sizeof(Request))
        return false;
    std::memcpy(&request, input.data(), sizeof(Request));
    return true;
}

} // namespace

std::string BurnTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part of a second that strftime cannot print; it is padded to three
    // digits, so 7 ms reads ".007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

// These are the same three codes JobJson can read; a new request has to be added to both.
bool StartsJob(uint32_t code) {
    return code == IOCTL_CDRECORDER_RECORD_DISC || code == IOCTL_CDRECORDER_RECORD_DISC_EX ||
           code == IOCTL_CDRECORDER_RECORD_DISC_EX2;
}

// On false, `job` and `source` are left as they were, because the size check comes before the
// first assignment in each branch.
bool JobJson(uint32_t code, std::span<const uint8_t> input, json& job, std::string& source) {
    // The count comes from the request itself, so the loop also stops at MAX_TRACKS, whatever the
    // count says.
    auto tracksOf = [](const TrackRecord* tracks, uint32_t count) {
        json list = json::array();
        for (uint32_t i = 0; i < count && i < MAX_TRACKS; ++i)
            list.push_back(TrackJson(tracks[i]));
        return list;
    };
    if (code == IOCTL_CDRECORDER_RECORD_DISC) {
        RECORD_DISC_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC";
        job["buffered"] = r.bBuffered != 0;
        job["checksumOnly"] = r.bChecksumOnly != 0;
        job["tracks"] = tracksOf(r.tracks, r.numTracks);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else if (code == IOCTL_CDRECORDER_RECORD_DISC_EX2) {
        RECORD_DISC_EX2_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC_EX2";
        job["buffered"] = r.bBuffered != 0;
        job["checksumOnly"] = r.bChecksumOnly != 0;
        job["tracks"] = tracksOf(r.tracks, r.numTracks);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else if (code == IOCTL_CDRECORDER_RECORD_DISC_EX) {
        // This request has a single track and puts neither "buffered" nor "checksumOnly" in the
        // job. NoteFinalStatus takes the missing "checksumOnly" as false and so counts the job's
        // blocks as written.
        RECORD_DISC_EX_REQUEST r{};
        if (!Take(input, r))
            return false;
        job = CommonJobJson(r);
        job["request"] = "RECORD_DISC_EX";
        job["fileOffsetBase"] = Field(r.fileOffsetBase);
        job["tracks"] = tracksOf(&r.track, 1);
        source = FixedText(r.fileName, sizeof(r.fileName));
    } else {
        return false;
    }
    return true;
}

std::string HostPathOf(const std::string& objectName,
                       const std::map<char, std::filesystem::path>& volumes) {
    std::string rest;
    // Prefixes match in any letter case. A name that is nothing but a prefix, or has neither
    // prefix, leaves `rest` empty and ends in "".
    for (const char* prefix : {"\\??\\", "\\DosDevices\\"})
        if (objectName.size() > std::strlen(prefix) &&
            strncasecmp(objectName.c_str(), prefix, std::strlen(prefix)) == 0)
            rest = objectName.substr(std::strlen(prefix));
    if (rest.size() < 2 || rest[1] != ':')
        return {};
    // The map is searched by upper-case letter, so its keys must be upper case. The cast is needed
    // because toupper is undefined for negative char values.
    const auto volume = volumes.find(char(std::toupper(static_cast<unsigned char>(rest[0]))));
    if (volume == volumes.end())
        return {};
    std::filesystem::path path = volume->second;
    size_t at = 2;
    while (at < rest.size()) {
        const size_t end = rest.find('\\', at);
        const std::string part = rest.substr(at, end == std::string::npos ? end : end - at);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            path /= part;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return path.string();
}

uint64_t JobBlocks(const json& job) {
    // The job must have both "pregap" and "tracks", since indexing a const object by a missing key
    // is undefined. A pre-gap of 150 and tracks of 1000 and 2000 blocks give 3150.
    uint64_t blocks = job["pregap"].value("blocks", uint64_t(0));
    for (const json& track : job["tracks"])
        blocks += track.value("blocks", uint64_t(0));
    return blocks;
}

std::string OutcomeText(uint32_t status) {
    const char* name = OutcomeName(status);
    return name != nullptr ? name : fmt::format("RECSTAT_{}", status);
}

void NoteFinalStatus(json& r, const RECORDING_STATUS& status) {
    const bool complete = status.recordingStatus == RECSTAT_COMPLETE;
    // driverOutcome keeps the driver's own word, while outcome may be replaced later by a
    // judgement on the source or on the closing.
    r["driverOutcome"] = OutcomeText(status.recordingStatus);
    r["outcome"] = r["driverOutcome"];
    // The driver's count leaves out the job's last packet: a completed job wrote every block
    // of its record.
    const uint64_t blocks = complete ? JobBlocks(r["job"]) : uint64_t(status.blocksWritten);
    if (r["job"].value("checksumOnly", false)) {
        // Read and summed, never written: the disc is as it was.
        r["blocksWritten"] = 0;
        r["blocksChecksummed"] = blocks;
        if (complete) {
            r["outcome"] = "CHECKSUMMED";
            // For a completed checksum-only job the sum is read from the status field
            // queueCapacity. A job that ended early gets no "checksum".
            r["checksum"] = Field(status.queueCapacity);
        }
    } else {
        r["blocksWritten"] = blocks;
    }
    // An all-zero CDB is also a valid TEST UNIT READY, so the CDB alone cannot show that no
    // command failed; the two statuses are looked at as well. SRB status 0 is pending and 1 is
    // success, hence the test for more than 1.
    static const uint8_t kNoCdb[sizeof(status.failedCdb)] = {};
    const bool failedCommand = std::memcmp(status.failedCdb, kNoCdb, sizeof(kNoCdb)) != 0 ||
                               status.srbStatus > 1 || status.scsiStatus != 0;
    // A job can fail without a failed command, for example when its source cannot be read;
    // "failure" is then left out. Key, ASC and ASCQ are taken from their fixed-format places,
    // bytes 2, 12 and 13.
    if (status.recordingStatus != RECSTAT_COMPLETE && failedCommand)
        r["failure"] = {{"cdb", Hex(status.failedCdb, sizeof(status.failedCdb), " ")},
                        {"srbStatus", Field(status.srbStatus)},
                        {"scsiStatus", status.scsiStatus},
                        {"sense", Hex(status.senseData, sizeof(status.senseData), " ")},
                        {"senseKey", status.senseData[2] & 0x0F},
                        {"asc", status.senseData[12]},
                        {"ascq", status.senseData[13]}};
}

void NoteDigest(json& record, const nt::System::FileReadSummary& summary) {
    json& source = record["source"];
    source["bytesRead"] = summary.bytes;
    source["readFrom"] = summary.start;
    // Null when the reads were out of order, because a running digest then does not match the
    // file's byte order.
    source["sha256"] = summary.inOrder ? json(Hex(summary.sha256.data(), 32, "")) : json();
    if (!summary.inOrder)
        source["note"] = "the job's reads were not in order: no digest";
    // The same bytes as the file held them when the job let go of it: a file nobody wrote
    // meanwhile holds what was read.
    source["changedWhileRead"] = summary.changedWhileOpen;
    // An unchanged file takes over the digest of the reads, which is null too if they were out of
    // order. A changed file gets its own digest at close, or null if none was made.
    if (!summary.changedWhileOpen)
        source["sha256AtEnd"] = source["sha256"];
    else if (summary.sha256AtClose)
        source["sha256AtEnd"] = Hex(summary.sha256AtClose->data(), 32, "");
    else
        source["sha256AtEnd"] = nullptr;
    JudgeSource(record);
}

void JudgeSource(json& record) {
    // The record needs a "source" object here, because value() throws on null.
    const json& source = record["source"];
    const std::string outcome = record.value("outcome", "");
    // Only the two successful outcomes are replaced; a job that failed keeps its own reason, and
    // driverOutcome is not touched.
    if (source.value("changedWhileRead", false) &&
        (outcome == "RECSTAT_COMPLETE" || outcome == "CHECKSUMMED")) {
        record["outcome"] = "SOURCE_CHANGED";
        record["note"] = "the source was written while the job read it: the disc is not known to "
                         "hold any one version of it (sha256 is what the job read, sha256AtEnd "
                         "what the file held when the job let go of it)";
    }
}

std::optional<uint32_t> OwnerOf(const json& record) {
    // A missing starter, one that is no object, or a uid that is not an unsigned number all mean
    // no owner, and none of them throws.
    const auto starter = record.find("startedBy");
    if (starter == record.end() || !starter->is_object())
        return std::nullopt;
    const auto uid = starter->find("uid");
    if (uid == starter->end() || !uid->is_number_unsigned())
        return std::nullopt;
    return uid->get<uint32_t>();
}

json SummaryJson(uint64_t id, const json& record) {
    // One branch is a temporary, so this binds to a copy that lives as long as the reference.
    const json& verify = record.contains("verify") ? record["verify"] : json();
    // The id is written as text, so a reader that keeps numbers as doubles cannot round a large
    // one. Absent parts become "", as does an "ended" that is not text, so the list has the same
    // keys for each record.
    return {
        {"id", std::to_string(id)},
        {"device", record.value("device", "")},
        {"target",
         record.contains("recorder") ? record["recorder"].value("target", "") : std::string()},
        {"source", record.contains("source") ? record["source"].value("name", "") : std::string()},
        {"outcome", record.value("outcome", "")},
        {"started", record.value("started", "")},
        {"ended",
         record.contains("ended") && record["ended"].is_string() ? record["ended"] : json("")},
        {"verify", verify.is_object() ? verify.value("result", "") : ""}};
}

} // namespace kilnar_host::detail
