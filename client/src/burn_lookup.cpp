#include "burn_lookup.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace kilnar_cli {
namespace {

// The host sees a job end within its poll interval (100 ms): a little more than that.
constexpr auto kEndPatience = std::chrono::milliseconds(300);

} // namespace

std::optional<uint64_t> LastJobBlocksWritten(kilnar::Client& client, const std::string& device) {
    std::string id;
    if (!kilnar::Succeeded(client.burnOf(device, id)) || id.empty())
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kEndPatience;
    for (;;) {
        std::string document;
        if (!kilnar::Succeeded(client.burn(id, document)))
            return std::nullopt;
        const auto record = nlohmann::json::parse(document, nullptr, false);
        if (!record.is_object())
            return std::nullopt;
        const bool ended = record.value("outcome", "") != "RECSTAT_IN_PROCESS";
        if (ended && record.contains("blocksWritten") &&
            record["blocksWritten"].is_number_unsigned())
            return record["blocksWritten"].get<uint64_t>();
        if (ended || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace kilnar_cli
