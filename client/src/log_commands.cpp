// `kilnar events` and `kilnar trace`: the system event log and the debug trace, read once or
// followed until Ctrl-C.
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {
namespace {

// The code goes out as hex text, but the dump words stay plain numbers, unlike in PrintEvent,
// which shows both as hex.
nlohmann::json EventJson(const kilnar::EventEntry& event) {
    return {{"sequence", event.sequence}, {"time", event.time},
            {"source", event.source},     {"device", event.device},
            {"code", Hex32(event.code)},  {"severity", SeverityName(event.code)},
            {"text", event.text},         {"dump", event.dump}};
}

// Strips line ends at the back only, so "text\r\n" becomes "text" and breaks inside the text stay.
// PrintEvent adds its own newline afterwards.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void PrintEvent(const kilnar::EventEntry& event) {
    std::cout << event.time << " " << event.source << " " << Hex32(event.code) << " "
              << SeverityName(event.code) << " " << event.device << "\n    " << Trimmed(event.text)
              << "\n";
    if (!event.dump.empty()) {
        std::cout << "    dump";
        for (uint32_t word : event.dump)
            std::cout << " " << Hex32(word);
        std::cout << "\n";
    }
}

// A line that already ends in a newline gets no second one; an empty line prints as a blank line.
void PrintLine(const std::string& line) {
    std::cout << line << (line.ends_with('\n') ? "" : "\n");
}

} // namespace

int EventsCommand(kilnar::Client& client, bool json, bool follow, std::stop_token stop) {
    if (follow) {
        // One entry per line as they come; with --json, one JSON object per line.
        client.followEvents(
            0,
            [json](const kilnar::EventEntry& event) {
                if (json)
                    std::cout << EventJson(event).dump() << "\n";
                else
                    PrintEvent(event);
                // Without the flush, entries would sit in the buffer when stdout is a pipe or a
                // file. It also brings a failed write to light before the stream is tested.
                std::cout.flush();
                // False once stdout has failed, for example because the reader of a pipe has gone.
                return static_cast<bool>(std::cout);
            },
            stop);
        return kExitOk;
    }
    const auto events = client.events();
    if (json) {
        // Made as an array from the start, so an empty log prints as [] and not as null.
        auto list = nlohmann::json::array();
        for (const auto& event : events)
            list.push_back(EventJson(event));
        std::cout << nlohmann::json{{"events", list}}.dump(2) << "\n";
        return kExitOk;
    }
    for (const auto& event : events)
        PrintEvent(event);
    return kExitOk;
}

int TraceCommand(kilnar::Client& client, bool follow, std::stop_token stop) {
    if (follow) {
        client.followTrace(
            0,
            [](const std::string& line) {
                // The same pattern as in EventsCommand: print, flush, then report whether stdout
                // still takes output.
                PrintLine(line);
                std::cout.flush();
                return static_cast<bool>(std::cout);
            },
            stop);
        return kExitOk;
    }
    // trace takes this position as an argument; a single read has no use for it afterwards.
    uint64_t next = 0;
    for (const auto& line : client.trace(0, next))
        PrintLine(line);
    return kExitOk;
}

} // namespace kilnar_cli
