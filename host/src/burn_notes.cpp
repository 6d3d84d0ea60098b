#include "burn_notes.h"

#include <pwd.h>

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
constexpr size_t kMaxDetailBytes = 512;

// A client's note as JSON: an object of at most kMaxNoteBytes; null, with `why`, when not.
json ParseNote(const std::string& note, const char* what, std::string& why) {
    if (note.size() > kMaxNoteBytes) {
        why = fmt::format("{} note may hold at most {} bytes", what, kMaxNoteBytes);
        return nullptr;
    }
    json parsed = json::parse(note, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        why = fmt::format("{} note is a JSON object", what);
        return nullptr;
    }
    return parsed;
}

// The user's name, or "" when the system knows none.
std::string UserName(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return entry.pw_name;
}

} // namespace

bool StartedBy(const json& record, const nt::AccessToken* token) {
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
        for (int field = 3; field <= 22 && fields >> started; ++field) {
        }
    }
    return fmt::format("{}@{}", token->pid, started);
}

json VerifyField(const std::string& note, const json& source, const nt::AccessToken* token,
                 std::string& why) {
    const json parsed = ParseNote(note, "a verify", why);
    if (parsed.is_null())
        return nullptr;
    const std::string result = parsed.value("result", "");
    if (result != "identical" && result != "different" && result != "failed" &&
        result != "matches") {
        why = "a verify's result is identical, matches, different or failed";
        return nullptr;
    }
    const std::string sha256 = parsed.value("sha256", "");
    if (sha256.size() > 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = "a verify's sha256 is 64 lower-case hex digits";
        return nullptr;
    }
    const bool sameAsSource = !sha256.empty() && source.is_object() && source.contains("sha256") &&
                              source["sha256"].is_string() && source["sha256"] == sha256;
    // The host says "identical" only when the digests agree, whatever the client claims.
    std::string word = result;
    if (result == "identical" || result == "matches")
        word = sameAsSource ? "identical" : "matches";
    return {
        {"result", word},
        {"sha256", sha256.empty() ? json() : json(sha256)},
        {"bytes", parsed.value("bytes", uint64_t(0))},
        {"detail", parsed.value("detail", "").substr(0, kMaxDetailBytes)},
        {"time", BurnTimeNow()},
        {"by", token != nullptr
                   ? json{{"uid", token->uid}, {"user", UserName(token->uid)}, {"pid", token->pid}}
                   : json()}};
}

json AdmissionField(const std::string& note, std::string& why) {
    const json parsed = ParseNote(note, "an admission", why);
    if (parsed.is_null())
        return nullptr;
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
    if (*fits && *forced) {
        why = "an admission that fits is not forced";
        return nullptr;
    }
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
