// `kilnar disc`: the disc of an emulated recorder: what is on it, blanking it, and exporting
// it as an ISO image or as BIN/CUE.
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"

namespace kilnar_cli {
namespace {

// The host's JSON as "key: value" lines, nested objects indented.
void PrintFields(const nlohmann::json& value, const std::string& indent) {
    // For a non-object element, items() still yields one entry, so a mixed list prints without
    // throwing.
    for (const auto& [key, field] : value.items()) {
        if (field.is_object()) {
            std::cout << indent << key << ":\n";
            PrintFields(field, indent + "  ");
        } else if (field.is_array() && !field.empty() && field.front().is_object()) {
            // Only the first element is looked at, to tell a list of records from a plain list. An
            // empty array, or one starting with a plain value, takes the last branch and prints on
            // one line as JSON.
            std::cout << indent << key << ":\n";
            for (const auto& element : field) {
                std::cout << indent << "  -\n";
                PrintFields(element, indent + "    ");
            }
        } else {
            std::cout << indent << key << ": "
                      << (field.is_string() ? field.get<std::string>() : field.dump()) << "\n";
        }
    }
}

} // namespace

int DiscCommand(kilnar::Client& client, const DiscArgs& args) {
    const bool iso = !args.iso.empty();
    const bool bin = !args.bin.empty() || !args.cue.empty();
    if (args.action == "export") {
        // iso == bin holds when both forms are given or neither is. One of --bin and --cue alone
        // already sets bin, so the second half turns away an incomplete pair.
        if (iso == bin || (bin && (args.bin.empty() || args.cue.empty()))) {
            std::cerr << "kilnar: disc export takes --iso FILE, or --bin FILE and --cue FILE\n";
            return kExitUsage;
        }
        std::string message;
        const uint32_t status =
            client.exportDisc(args.target, bin, bin ? args.bin : args.iso, args.cue, message);
        if (!kilnar::Succeeded(status)) {
            ReportFailure("disc export " + args.target, status, message);
            return kExitFailed;
        }
        std::cout << message << "\n";
        return kExitOk;
    }
    if (iso || bin) {
        std::cerr << "kilnar: --iso, --bin and --cue go with disc export\n";
        return kExitUsage;
    }
    std::string message;
    const uint32_t status = client.disc(args.target, args.action, message);
    if (!kilnar::Succeeded(status)) {
        ReportFailure("disc " + args.action + " " + args.target, status, message);
        return kExitFailed;
    }
    // With exceptions turned off, text that isn't JSON comes back as a discarded value. It is then
    // printed as received, so a command that already succeeded doesn't fail over its output
    // format.
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (args.json || parsed.is_discarded() || !parsed.is_object())
        std::cout << message << "\n";
    else
        PrintFields(parsed, "");
    return kExitOk;
}

} // namespace kilnar_cli
