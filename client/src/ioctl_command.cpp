// `kilnar ioctl`: one raw device-control request.
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {

int IoctlCommand(Session& session, const IoctlArgs& args) {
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
    std::unique_ptr<nt::DeviceHandle> handle;
    const NTSTATUS opened = session.open(args.device, handle);
    if (opened != STATUS_SUCCESS) {
        std::cerr << "kilnar: cannot open " << args.device << ": " << Hex32(uint32_t(opened)) << " "
                  << StatusName(uint32_t(opened)) << "\n";
        return kExitFailed;
    }
    std::vector<uint8_t> output(args.outputLength);
    const auto result = session.control(*handle, *code, input->data(), uint32_t(input->size()),
                                        output.data(), uint32_t(output.size()));
    (void)handle->close();
    const auto status = uint32_t(result.status);
    // What came back: the information count, never more than the buffer.
    output.resize(std::min<size_t>(output.size(), result.information));
    if (args.json) {
        std::cout << nlohmann::json{{"status", Hex32(status)},
                                    {"status_name", StatusName(status)},
                                    {"information", result.information},
                                    {"output", ToHex(output)}}
                         .dump()
                  << "\n";
    } else {
        const std::string name = StatusName(status);
        std::cout << "status " << Hex32(status) << " (" << (name.empty() ? "unknown" : name)
                  << ")\n";
        std::cout << "information " << result.information << "\n";
        std::cout << HexDump(output);
    }
    return IsSuccess(status) ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
