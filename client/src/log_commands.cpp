// `kilnar events` and `kilnar trace`: the system event log and the debug trace.
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {
namespace {

std::string TimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

int EventsCommand(Session& session, bool json) {
    nt::EventLog& log = session.host().system().eventLog();
    auto list = nlohmann::json::array();
    for (const auto& record : log.records()) {
        const auto code = uint32_t(record.errorCode());
        const std::string text = Trimmed(log.messageText(record));
        if (json) {
            list.push_back({{"sequence", record.sequence},
                            {"time", TimeText(record.time)},
                            {"source", record.source},
                            {"device", record.device},
                            {"code", Hex32(code)},
                            {"severity", SeverityName(code)},
                            {"text", text},
                            {"dump", record.dumpData()}});
            continue;
        }
        std::cout << TimeText(record.time) << " " << record.source << " " << Hex32(code) << " "
                  << SeverityName(code) << " " << record.device << "\n    " << text << "\n";
        const auto dump = record.dumpData();
        if (!dump.empty()) {
            std::cout << "    dump";
            for (ULONG word : dump)
                std::cout << " " << Hex32(word);
            std::cout << "\n";
        }
    }
    if (json)
        std::cout << nlohmann::json{{"events", list}}.dump(2) << "\n";
    return kExitOk;
}

int TraceCommand(Session& session) {
    for (const auto& line : session.host().system().trace().read(0))
        std::cout << line.text << (line.text.ends_with('\n') ? "" : "\n");
    return kExitOk;
}

} // namespace kilnar_cli
