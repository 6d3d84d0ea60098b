// `kilnar ioctl`: one raw device-control request.
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {

int IoctlCommand(kilnar::Client& client, const IoctlArgs& args) {
    // The code is parsed before anything is opened, so a typing mistake ends as a usage error
    // without touching the device.
    const auto code = ParseControlCode(args.code);
    if (!code) {
        std::cerr << "kilnar: CODE \"" << args.code
                  << "\" is neither hex nor a known request name\n";
        return kExitUsage;
    }
    const auto input = FromHex(args.inputHex);
    if (!input) {
        std::cerr << "kilnar: --in \"" << args.inputHex << "\" is not hex bytes\n";
        return kExitUsage;
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    // The handle decides whether the open worked; the status in opened serves only to explain the
    // failure.
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    // A request the device refuses still comes back as a result, so its status and output are
    // printed below like those of a successful one.
    const auto result = device.control(*code, *input, args.outputLength);
    (void)device.close();
    const uint32_t status = result.status;
    if (args.json) {
        std::cout << nlohmann::json{{"status", Hex32(status)},
                                    {"status_name", StatusName(status)},
                                    {"information", result.information},
                                    {"output", ToHex(result.output)}}
                         .dump()
                  << "\n";
    } else {
        // StatusName gives an empty string for a status it has no name for. The text form prints
        // "unknown" then, while the JSON form keeps the empty string.
        const std::string name = StatusName(status);
        std::cout << "status " << Hex32(status) << " (" << (name.empty() ? "unknown" : name)
                  << ")\n";
        std::cout << "information " << result.information << "\n";
        std::cout << HexDump(result.output);
    }
    // The exit code follows the request's own status, so a script can test it without reading the
    // output.
    return IsSuccess(status) ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
