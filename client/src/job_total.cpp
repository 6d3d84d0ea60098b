#include "job_total.h"

#include <nlohmann/json.hpp>

namespace kilnar_cli {

std::optional<uint64_t> JobTotalBlocks(kilnar::Client& client, const std::string& device) {
    std::string id;
    std::string document;
    if (!kilnar::Succeeded(client.burnOf(device, id)) || id.empty() ||
        !kilnar::Succeeded(client.burn(id, document)))
        return std::nullopt;
    const auto record = nlohmann::json::parse(document, nullptr, false);
    if (!record.is_object() || !record.value("job", nlohmann::json()).is_object())
        return std::nullopt;
    const auto& job = record["job"];
    uint64_t blocks = 0;
    if (job.value("pregap", nlohmann::json()).is_object())
        blocks += job["pregap"].value("blocks", uint64_t(0));
    for (const auto& track : job.value("tracks", nlohmann::json::array()))
        if (track.is_object())
            blocks += track.value("blocks", uint64_t(0));
    return blocks != 0 ? std::optional(blocks) : std::nullopt;
}

} // namespace kilnar_cli
