/*
 * Checks the JSON notes clients send and builds record fields from them, adding the time, and for
 * verifies and closings the user and process, from the host's side. A refused note comes back as
 * null with the reason in `why`. A verify note has to pass ParseVerifyNote before
 * VerifyBelongsElsewhere and VerifyField, which read its tracks without checking their types. A
 * closing field has to be stored in the record before JudgeClosing compares it with the disc.
 */
#include "burn_notes.h"

#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "burn_json.h"

namespace kilnar_host::detail {
namespace {

using nlohmann::json;

// What a client may put into a note.
constexpr size_t kMaxNoteBytes = 4096;
// Longer texts are cut to this length, not refused.
constexpr size_t kMaxDetailBytes = 512;

// A client's note as JSON: an object of at most kMaxNoteBytes; null, with `why`, when not.
json ParseNote(const std::string& note, const char* what, std::string& why) {
    // Checked before parsing, so an oversized note costs no parsing work.
    if (note.size() > kMaxNoteBytes) {
        why = fmt::format("{} note may hold at most {} bytes", what, kMaxNoteBytes);
        return nullptr;
    }
    // With exceptions turned off, bad syntax gives a discarded value, which is caught by the next
    // test.
    json parsed = json::parse(note, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        why = fmt::format("{} note is a JSON object", what);
        return nullptr;
    }
    return parsed;
}

// Tracks a verify note may name: as many as a disc holds.
constexpr size_t kMaxNoteTracks = 99;

// A text field of a client's object; "" when it has none of that name or it is no text.
std::string TextOf(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The user's name, or "" when the system knows none.
std::string UserName(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings lie in this buffer, so the name is copied out before it goes. An entry
    // too large for it makes the call fail and the name "".
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return entry.pw_name;
}

} // namespace

bool StartedBy(const json& record, const nt::AccessToken* token) {
    // A record without an owner equals no uid, so it belongs to nobody, and a null token matches
    // no record.
    return token != nullptr && OwnerOf(record) == token->uid;
}

std::string VerifyRunOf(const nt::AccessToken* token) {
    if (token == nullptr)
        return {};
    // Field 22 of the process's stat line, its start time, tells a reused process id apart;
    // the fields after the name, which may hold anything, start after its last ')'.
    std::ifstream in("/proc/" + std::to_string(token->pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::string started;
    if (const size_t name = line.rfind(')'); name != std::string::npos) {
        std::istringstream fields(line.substr(name + 1));
        // The first field after the name is number 3, and each pass overwrites `started`, which
        // leaves field 22 in it. Process 1234 with start time 98765 gives "1234@98765"; if the
        // stat file cannot be read, the part after the @ is empty.
        for (int field = 3; field <= 22 && fields >> started; ++field) {
        }
    }
    return fmt::format("{}@{}", token->pid, started);
}

json ParseVerifyNote(const std::string& note, std::string& why) {
    json parsed = ParseNote(note, "a verify", why);
    if (parsed.is_null())
        return nullptr;
    const std::string result = TextOf(parsed, "result");
    if (result != "identical" && result != "different" && result != "failed" &&
        result != "matches") {
        why = "a verify's result is identical, matches, different or failed";
        return nullptr;
    }
    // A note without a digest reads as "" here and passes; VerifyField then stores null.
    const std::string sha256 = TextOf(parsed, "sha256");
    if (sha256.size() > 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = "a verify's sha256 is 64 lower-case hex digits";
        return nullptr;
    }
    const json tracks = parsed.contains("tracks") ? parsed["tracks"] : json();
    // The count is checked first, so an empty or overlong list is refused without looking at its
    // entries. startLba may be negative, while blocks must be unsigned; later code relies on both
    // types.
    bool wellFormed = tracks.is_array() && !tracks.empty() && tracks.size() <= kMaxNoteTracks;
    for (const json& track : wellFormed ? tracks : json::array())
        wellFormed = wellFormed && track.is_object() && track.contains("startLba") &&
                     track["startLba"].is_number_integer() && track.contains("blocks") &&
                     track["blocks"].is_number_unsigned();
    if (!wellFormed) {
        why = fmt::format("a verify note names the tracks it read back (1 to {}: startLba, blocks)",
                          kMaxNoteTracks);
        return nullptr;
    }
    if (TextOf(parsed, "source").empty()) {
        why = "a verify note names the source it compared with";
        return nullptr;
    }
    return parsed;
}

std::string VerifyBelongsElsewhere(const json& note, const json& record, const std::string& id) {
    const json& job = record.contains("job") ? record["job"] : json();
    // driverOutcome is set with the job's final status, so a job that has not ended is turned away
    // here, as are checksum-only jobs and those with no blocks written.
    if (!job.is_object() || job.value("checksumOnly", false) || !record.contains("driverOutcome") ||
        record.value("blocksWritten", uint64_t(0)) == 0)
        return "job " + id + " wrote nothing to read back";
    const json& recorded = job.contains("tracks") ? job["tracks"] : json();
    // Each track read back must match a recorded one in both start and length, in any order;
    // recorded tracks that were not read back are no obstacle. With a recorded track of 1000
    // blocks at LBA 0, a note of 999 blocks at LBA 0 is refused.
    for (const json& read : note["tracks"]) {
        const bool found =
            recorded.is_array() &&
            std::any_of(recorded.begin(), recorded.end(), [&](const json& track) {
                // A recorded track without startBlock counts as -1 - 2147483647 = -2147483648, an
                // address no disc has, so it does not pass for a track at LBA 0.
                return track.is_object() &&
                       track.value("startBlock", int64_t(-1) - INT32_MAX) ==
                           read["startLba"].get<int64_t>() &&
                       track.value("blocks", uint64_t(0)) == read["blocks"].get<uint64_t>();
            });
        if (!found)
            return fmt::format("job {} recorded no track of {} blocks at LBA {}", id,
                               read["blocks"].get<uint64_t>(), read["startLba"].get<int64_t>());
    }
    const json& source = record.contains("source") ? record["source"] : json();
    const std::string name = source.is_object() ? TextOf(source, "name") : "";
    const std::string digest = source.is_object() ? TextOf(source, "sha256") : "";
    const std::string read = TextOf(note, "sha256");
    // Either the name or the digest is enough, so a renamed copy with the same content passes. An
    // empty digest never counts as a match.
    if (TextOf(note, "source") != name && (digest.empty() || read != digest))
        return fmt::format("job {} recorded {}, not {}", id, name, TextOf(note, "source"));
    return {};
}

json VerifyField(const json& note, const json& source, const nt::AccessToken* token) {
    const std::string sha256 = TextOf(note, "sha256");
    // Two missing digests would compare equal, so the note's must not be empty.
    const bool sameAsSource =
        !sha256.empty() && source.is_object() && TextOf(source, "sha256") == sha256;
    // The host says "identical" only when the digests agree, whatever the client claims.
    std::string word = TextOf(note, "result");
    // Both words of success are decided anew: "identical" without a digest becomes "matches", and
    // "matches" with the source's digest becomes "identical". "different" and "failed" stay as the
    // client sent them.
    if (word == "identical" || word == "matches")
        word = sameAsSource ? "identical" : "matches";
    // Rebuilt from the two checked values, so any other keys the client put into a track do not
    // reach the record.
    json tracks = json::array();
    for (const json& track : note["tracks"])
        tracks.push_back({{"startLba", track["startLba"]}, {"blocks", track["blocks"]}});
    return {
        {"result", word},
        {"sha256", sha256.empty() ? json() : json(sha256)},
        {"bytes",
         note.contains("bytes") && note["bytes"].is_number_unsigned() ? note["bytes"] : json(0)},
        {"detail", TextOf(note, "detail").substr(0, kMaxDetailBytes)},
        {"source", TextOf(note, "source").substr(0, kMaxDetailBytes)},
        {"tracks", std::move(tracks)},
        {"time", BurnTimeNow()},
        {"by", token != nullptr
                   ? json{{"uid", token->uid}, {"user", UserName(token->uid)}, {"pid", token->pid}}
                   : json()}};
}

json ClosingField(const std::string& note, const nt::AccessToken* token, std::string& why) {
    const json parsed = ParseNote(note, "a closing", why);
    if (parsed.is_null())
        return nullptr;
    const std::string asked = TextOf(parsed, "asked");
    if (asked != "disc" && asked != "session") {
        why = "a closing note asks for disc or session";
        return nullptr;
    }
    // An absent failure reads as null and is accepted; any other value that is not text refuses
    // the note.
    const auto failure = parsed.value("failure", json());
    if (!failure.is_null() && !failure.is_string()) {
        why = "a closing note's failure is text";
        return nullptr;
    }
    // An empty failure text is stored as null, because JudgeClosing takes any text there as a
    // failed close.
    return {{"asked", asked},
            {"failure", failure.is_string() && !failure.get<std::string>().empty()
                            ? json(failure.get<std::string>().substr(0, kMaxDetailBytes))
                            : json()},
            {"time", BurnTimeNow()},
            {"by", token != nullptr ? json{{"uid", token->uid}, {"pid", token->pid}} : json()}};
}

void JudgeClosing(json& record, const json& medium) {
    json& closing = record["closing"];
    const std::string asked = closing.value("asked", "");
    const std::string status = medium.is_object() ? medium.value("status", "") : "";
    const std::string last = medium.is_object() ? medium.value("lastSession", "") : "";
    // A closed disc reads "complete". After a session close the disc must be appendable and its
    // last session empty; asking for "session" and finding "complete" is therefore a failed close.
    const bool asAsked =
        asked == "disc" ? status == "complete" : status == "appendable" && last == "empty";
    std::string outcome = "RECSTAT_COMPLETE";
    // The order decides: the client's reported failure comes before the disc's state, and an
    // unreadable or blank disc is unconfirmed, not failed. The reason goes into closing["why"]
    // even when the record's outcome is not replaced below.
    if (closing["failure"].is_string()) {
        outcome = "CLOSE_FAILED";
        closing["why"] = closing["failure"];
    } else if (status.empty()) {
        outcome = "CLOSE_UNCONFIRMED";
        closing["why"] = "the disc's state could not be read after the close";
    } else if (status == "blank") {
        // A unit that keeps no account of what it recorded (tgtd) reads blank after a job.
        outcome = "CLOSE_UNCONFIRMED";
        closing["why"] = "the unit reports a blank disc after the job wrote to it";
    } else if (!asAsked) {
        outcome = "CLOSE_FAILED";
        closing["why"] =
            fmt::format("the disc is {}, its last session {}, after a close that "
                        "asked for {}",
                        status, last, asked == "disc" ? "a closed disc" : "an appendable one");
    }
    // A failure found before (the source changed) stays the record's outcome.
    if (record.value("outcome", "") == "RECSTAT_COMPLETE")
        record["outcome"] = outcome;
}

json AdmissionField(const std::string& note, std::string& why) {
    const json parsed = ParseNote(note, "an admission", why);
    if (parsed.is_null())
        return nullptr;
    // Keeps a missing or non-boolean value apart from false, so that leaving a flag out refuses
    // the note.
    const auto flag = [&](const char* key) {
        return parsed.contains(key) && parsed[key].is_boolean() ? parsed[key].get<bool>()
                                                                : std::optional<bool>();
    };
    const auto fits = flag("fits");
    const auto forced = flag("forced");
    if (!fits || !forced) {
        why = "an admission note has fits and forced";
        return nullptr;
    }
    // Both flags false is accepted: the job did not fit and was not forced.
    if (*fits && *forced) {
        why = "an admission that fits is not forced";
        return nullptr;
    }
    // The rates are optional: one that is missing or no unsigned number becomes null and does not
    // refuse the note.
    const auto rateOrNull = [&](const char* key) {
        return parsed.contains(key) && parsed[key].is_number_unsigned() ? parsed[key] : json();
    };
    const auto text = parsed.value("text", json());
    return {{"fits", *fits},
            {"forced", *forced},
            {"demandBytesPerSecond", rateOrNull("demandBytesPerSecond")},
            {"sourceBytesPerSecond", rateOrNull("sourceBytesPerSecond")},
            {"text",
             text.is_string() ? json(text.get<std::string>().substr(0, kMaxDetailBytes)) : json()},
            {"time", BurnTimeNow()}};
}

} // namespace kilnar_host::detail
