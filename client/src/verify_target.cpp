/*
 * Decides where a verify reads and which burn record gets its result. ChooseVerifyTarget() tries
 * the sources in order: a track or session asked for by number, a burn record asked for by ID, the
 * records of the disc now in the drive, and last the disc's own final session. The helpers above
 * it fetch those records and test what each job wrote. The choice only names a first address;
 * MoveFirstTrackTo() then shifts a plan to it.
 */
#include "verify_target.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "drive_queries.h"

namespace kilnar_cli {
namespace {

using nlohmann::json;

struct Recorded {
    std::string id;
    json record;
};

// The burn records of the device's jobs on the disc now in it that the caller may read, newest
// first: back to the job that began on a blank disc, the earlier ones are of another disc.
std::vector<Recorded> RecordsOfThisDisc(kilnar::Client& client, const std::string& deviceName) {
    std::string newest;
    if (!kilnar::Succeeded(client.burnOf(deviceName, newest)) || newest.empty())
        return {};
    std::string document;
    if (!kilnar::Succeeded(client.burn(newest, document)))
        return {};
    // The list is filtered by the device name as records spell it, so that name is taken from the
    // newest record and not from the caller's argument.
    const std::string object = json::parse(document, nullptr, false).value("device", "");
    std::vector<kilnar::BurnSummary> list;
    if (object.empty() || !kilnar::Succeeded(client.burns(list)))
        return {};
    std::vector<Recorded> records;
    // Walking from the back gives newest first, which relies on burns() listing the oldest first.
    // A record that cannot be fetched or parsed is skipped and does not end the search.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->device != object || !kilnar::Succeeded(client.burn(it->id, document)))
            continue;
        json record = json::parse(document, nullptr, false);
        if (!record.is_object())
            continue;
        // On a record that is not const, [] adds a null for a missing key, so a job without this
        // entry counts as not begun on a blank disc.
        const json before = record["medium"]["before"];
        const bool began = before.is_object() && before.value("status", "") == "blank";
        // The job that began on the blank disc belongs to this disc too, so it is added before the
        // loop stops. `began` is worked out earlier because the record is moved away here.
        records.push_back({it->id, std::move(record)});
        if (began)
            break;
    }
    return records;
}

// Whether the job wrote (or is writing) blocks that can be read back.
bool Wrote(const json& record) {
    // A job still in process counts even while its block count is 0; a checksum-only job is ruled
    // out whatever its count.
    return !record["job"].value("checksumOnly", false) &&
           (record.value("blocksWritten", uint64_t(0)) != 0 ||
            record.value("outcome", "") == "RECSTAT_IN_PROCESS");
}

// Gives nothing for an empty track list or a first track without a start, and the plan then stays
// where it was.
std::optional<int64_t> FirstTrackOf(const json& record) {
    const json tracks = record["job"]["tracks"];
    if (!tracks.is_array() || tracks.empty() || !tracks[0].contains("startBlock"))
        return std::nullopt;
    return tracks[0]["startBlock"].get<int64_t>();
}

bool RecordedTrackAt(const json& record, int64_t lba) {
    const json tracks = record["job"]["tracks"];
    return tracks.is_array() && std::any_of(tracks.begin(), tracks.end(), [&](const json& t) {
               // The default is -2147483648, so a track without a start block does not match an
               // ordinary address.
               return t.value("startBlock", int64_t(-1) - INT32_MAX) == lba;
           });
}

} // namespace

void MoveFirstTrackTo(SourcePlan& plan, int64_t lba) {
    if (plan.tracks.empty())
        return;
    // The start is read as signed because addresses below zero are stored wrapped: 4294967146 is
    // -150, and moving it to 0 gives a shift of 150. The shift is fixed before the loop, which
    // overwrites the first track. Tracks at 0 and 20000 moved to 150000 end at 150000 and 170000.
    const int64_t shift = lba - int32_t(plan.tracks.front().startLba);
    const auto moved = [shift](uint32_t at) { return uint32_t(int32_t(at) + shift); };
    if (plan.pregap.blocks != 0)
        plan.pregap.startLba = moved(plan.pregap.startLba);
    for (PlannedTrack& track : plan.tracks)
        track.startLba = moved(track.startLba);
}

// `laidOut` means the caller has already placed the tracks: the record is still looked for, but
// `firstTrack` stays unset. `failure` is set only when a track or session was asked for and the
// disc cannot be read or does not hold it.
VerifyTarget ChooseVerifyTarget(kilnar::Client& client, kilnar::Device& device,
                                const std::string& deviceName, const VerifyChoice& choice,
                                bool laidOut, const std::string& objectName) {
    VerifyTarget target;
    const bool fromDisc = choice.session || choice.track;
    std::optional<DiscState> disc;
    // A burn ID given alone needs no look at the disc. When neither track nor session is asked
    // for, a failed read only removes the last fallback.
    if (fromDisc || choice.burn.empty()) {
        std::string failure;
        disc = ReadDiscState(device, failure);
        if (!disc && fromDisc) {
            target.failure = failure;
            return target;
        }
    }
    if (fromDisc) {
        // A track number wins over a session number when both are given; a session stands for its
        // first listed track.
        const auto track = std::find_if(disc->tracks.begin(), disc->tracks.end(), [&](auto& t) {
            return choice.track ? t.number == *choice.track : t.session == *choice.session;
        });
        if (track == disc->tracks.end()) {
            target.failure = choice.track ? "the disc in " + deviceName + " holds no track " +
                                                std::to_string(*choice.track)
                                          : "the disc in " + deviceName + " holds no session " +
                                                std::to_string(*choice.session) + " (it has " +
                                                std::to_string(disc->sessions) + ")";
            return target;
        }
        if (!laidOut)
            target.firstTrack = track->start;
        target.from = "track " + std::to_string(track->number) + " (session " +
                      std::to_string(track->session) + ") at LBA " + std::to_string(track->start);
        target.burnId = choice.burn;
        // A burn ID from the caller is used as given. Otherwise the newest job that wrote a track
        // at this very address gets the result.
        if (target.burnId.empty())
            for (const Recorded& r : RecordsOfThisDisc(client, deviceName))
                if (Wrote(r.record) && RecordedTrackAt(r.record, track->start)) {
                    target.burnId = r.id;
                    break;
                }
        return target;
    }
    // Points into `records`, so that vector must not change once this is set.
    const Recorded* chosen = nullptr;
    std::vector<Recorded> records;
    if (!choice.burn.empty()) {
        std::string document;
        if (kilnar::Succeeded(client.burn(choice.burn, document)))
            records.push_back({choice.burn, json::parse(document, nullptr, false)});
        // Set even if the record could not be fetched. Then nothing is chosen and the disc was not
        // read, so the plan stays as placed while the ID is still returned.
        target.burnId = choice.burn;
        if (!records.empty() && records[0].record.is_object())
            chosen = &records[0];
    } else {
        // The last job on this disc that recorded this source; else its last job.
        records = RecordsOfThisDisc(client, deviceName);
        for (const Recorded& r : records)
            if (Wrote(r.record) && r.record["source"].value("name", "") == objectName) {
                chosen = &r;
                break;
            }
        // Records come newest first, so the first one that wrote anything is the last job. A match
        // on the source, found above, is left alone.
        for (const Recorded& r : records)
            if (chosen == nullptr && Wrote(r.record))
                chosen = &r;
        if (chosen != nullptr)
            target.burnId = chosen->id;
    }
    if (chosen != nullptr) {
        if (!laidOut)
            target.firstTrack = FirstTrackOf(chosen->record);
        target.from = "the tracks job " + chosen->id + " recorded";
        return target;
    }
    // No record to go by: the disc's last session.
    if (disc && !laidOut && !disc->tracks.empty()) {
        // Takes the session count as the last session's number, as sessions count from 1. `burnId`
        // stays empty on this path, since no job is known to have written the tracks.
        const auto last =
            std::find_if(disc->tracks.begin(), disc->tracks.end(),
                         [&](const TrackInfo& t) { return t.session == disc->sessions; });
        if (last != disc->tracks.end()) {
            target.firstTrack = last->start;
            target.from = "the disc's last session, from LBA " + std::to_string(last->start);
        }
    }
    return target;
}

} // namespace kilnar_cli
