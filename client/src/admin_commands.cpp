// `kilnar pnp`, `plug`, `unplug` and `fault`: administration of the host (root or kilnard's
// own user).
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {
namespace {

// Prints the host's text and turns the status into the exit code.
int Finish(const std::string& what, uint32_t status, const std::string& message) {
    // On failure the host's text goes to stderr behind the status, on success to stdout alone, so
    // a script reading stdout never takes an error for a result.
    if (!IsSuccess(status)) {
        ReportFailure(what, status, message);
        return kExitFailed;
    }
    // Text that already ends in a newline gets no second one, and an empty text prints nothing at
    // all.
    if (!message.empty())
        std::cout << message << (message.ends_with('\n') ? "" : "\n");
    return kExitOk;
}

} // namespace

void ReportFailure(const std::string& what, uint32_t status, const std::string& message) {
    const std::string name = StatusName(status);
    // The name and the message bring their own punctuation, so a status without a known name
    // leaves no empty parentheses and an empty message no dangling colon.
    std::cerr << "kilnar: " << what << ": " << Hex32(status)
              << (name.empty() ? "" : " (" + name + ")") << (message.empty() ? "" : ": " + message)
              << "\n";
}

int PnpCommand(kilnar::Client& client, const std::string& device, const std::string& step) {
    std::string message;
    const uint32_t status = client.pnp(device, step, message);
    return Finish(step + " " + device, status, message);
}

int PlugCommand(kilnar::Client& client, const std::string& fragmentFile) {
    std::ifstream in(fragmentFile);
    if (!in) {
        std::cerr << "kilnar: cannot read " << fragmentFile << "\n";
        return kExitUsage;
    }
    std::ostringstream fragment;
    // An empty file makes this insertion set failbit on the string stream, but str() still returns
    // "", which is sent to the host like any other fragment.
    fragment << in.rdbuf();
    std::string message;
    const uint32_t status = client.plug(fragment.str(), message);
    return Finish("plug " + fragmentFile, status, message);
}

int UnplugCommand(kilnar::Client& client, const std::string& target) {
    std::string message;
    const uint32_t status = client.unplug(target, message);
    return Finish("unplug " + target, status, message);
}

int FaultCommand(kilnar::Client& client, const std::string& target,
                 const std::vector<std::string>& rules, bool clear) {
    // The two sides are equal in just the two wrong cases: --clear together with rules (true ==
    // true) and neither of them (false == false).
    if (clear == !rules.empty()) {
        std::cerr << "kilnar: fault takes either RULE... or --clear\n";
        return kExitUsage;
    }
    std::string message;
    const uint32_t status =
        clear ? client.clearFaults(target, message) : client.setFaults(target, rules, message);
    return Finish("fault " + target, status, message);
}

} // namespace kilnar_cli
