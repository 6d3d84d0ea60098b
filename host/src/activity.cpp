// The recorders' activity, taken from the burn records' fields as the burn book keeps them.
#include "kilnar_host/activity.h"

#include <nlohmann/json.hpp>

#include "burn_json.h"

namespace kilnar_host {
namespace {

constexpr uint64_t kBlockBytes = 2048; // what a status record's blocks count

// Gives an empty string when the record has no recorder object or that object has no target; the
// callers then leave the record out of the counts.
std::string RecorderOf(const nlohmann::json& record) {
    const auto recorder = record.find("recorder");
    if (recorder == record.end() || !recorder->is_object())
        return "";
    return recorder->value("target", "");
}

// Gives 0 for a field that is absent, null or not stored as unsigned. nlohmann's json keeps signed
// and unsigned integers apart, so a number put in from a signed C++ type reads as 0 here even when
// it is positive.
uint64_t Unsigned(const nlohmann::json& record, const char* name) {
    const auto field = record.find(name);
    return field != record.end() && field->is_number_unsigned() ? field->get<uint64_t>() : 0;
}

// What the job recorded: the bytes it read from its source where the file layer counted them,
// else its blocks.
uint64_t BytesWritten(const nlohmann::json& record) {
    const auto source = record.find("source");
    if (source != record.end() && source->is_object()) {
        const auto read = source->find("bytesRead");
        if (read != source->end() && read->is_number_unsigned())
            return read->get<uint64_t>();
    }
    // Without a byte count from the source, 1000 blocks give 1000 * 2048 = 2,048,000 bytes.
    return Unsigned(record, "blocksWritten") * kBlockBytes;
}

} // namespace

void Activity::sawProgress(uint64_t id, const nlohmann::json& record) {
    const std::string recorder = RecorderOf(record);
    if (recorder.empty())
        return;
    const auto job = record.find("job");
    // JobBlocks is called only for a job that has both fields; otherwise the total is stored as 0.
    const bool sized = job != record.end() && job->is_object() && job->contains("pregap") &&
                       job->contains("tracks");
    std::lock_guard lock(mutex_);
    // A late sight of a job that has already ended must not put it back among the running ones.
    if (!ended_.contains(id))
        running_[id] = {recorder, Unsigned(record, "blocksWritten"),
                        sized ? detail::JobBlocks(*job) : 0};
}

void Activity::sawEnd(uint64_t id, const nlohmann::json& record) {
    const std::string recorder = RecorderOf(record);
    const std::string outcome = record.value("outcome", "");
    std::lock_guard lock(mutex_);
    running_.erase(id);
    // Inserting the id makes a second end of the same job count nothing. A checksum-only outcome
    // is remembered as ended too, but counts as neither recorded nor failed.
    if (recorder.empty() || !ended_.insert(id).second || outcome == "CHECKSUMMED")
        return;
    Recorder& counts = recorders_[recorder];
    if (outcome == "RECSTAT_COMPLETE")
        counts.recorded++;
    else
        counts.failed++;
    counts.underruns += Unsigned(record, "underruns");
    counts.bytesWritten += BytesWritten(record);
    // A job without a measured fill leaves the previous job's figure standing.
    const auto fill = record.find("minDriveBufferFill");
    if (fill != record.end() && fill->is_object() && fill->contains("percent"))
        counts.lastLowestBufferFill = fill->value("percent", 0u);
}

void Activity::sawVerify(const nlohmann::json& record) {
    const std::string recorder = RecorderOf(record);
    const auto verify = record.find("verify");
    if (recorder.empty() || verify == record.end() || !verify->is_object())
        return;
    const std::string result = verify->value("result", "");
    std::lock_guard lock(mutex_);
    // Each call counts, so the caller must report a verify result once.
    Recorder& counts = recorders_[recorder];
    if (result == "identical" || result == "matches")
        counts.verified++;
    else
        counts.verifyFailed++;
}

// One lock covers both copies, so a job is not seen as running and as counted in the same
// snapshot.
Activity::Snapshot Activity::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot snapshot;
    snapshot.recorders = recorders_;
    for (const auto& [id, running] : running_)
        snapshot.running.push_back(running);
    return snapshot;
}

} // namespace kilnar_host
