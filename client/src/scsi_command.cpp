// `kilnar scsi`: one CDB through the driver's pass-through request.
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"

namespace kilnar_cli {

// Runs one command end to end. The CDB and the write file are checked before the device is opened,
// so kExitUsage means nothing was sent; kExitFailed covers a device that did not open and a
// command that did not end well.
int ScsiCommand(kilnar::Client& client, const ScsiArgs& args) {
    const auto cdb = FromHex(args.cdbHex);
    // The null test comes first because the size tests dereference the result. 16 bytes pass and
    // 17 do not.
    if (!cdb || cdb->empty() || cdb->size() > 16) {
        std::cerr << "kilnar: CDB \"" << args.cdbHex << "\" must be 1 to 16 hex bytes\n";
        return kExitUsage;
    }
    std::vector<uint8_t> data;
    // The write file alone picks the direction; when one is given, readLength goes unused.
    const bool dataOut = !args.writeFile.empty();
    if (dataOut) {
        std::ifstream in(args.writeFile, std::ios::binary);
        if (!in) {
            std::cerr << "kilnar: cannot read " << args.writeFile << "\n";
            return kExitUsage;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        // The size set here is the room offered for a read, cut down later to what was moved.
        data.resize(args.readLength);
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    // Success is judged by the device handle; the returned status only feeds the message.
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    const auto result = device.scsi(*cdb, data, dataOut, args.timeoutSeconds, args.senseLength);
    (void)device.close();
    // The record says how many bytes moved; a read shows only those.
    if (!dataOut)
        data.resize(std::min<size_t>(data.size(), result.dataLength));
    // The driver fills the sense bytes for a command that failed, and clears them otherwise.
    const bool senseValid = IsSuccess(result.status) && !result.good() && result.sense.size() >= 14;
    const std::string srbName = SrbStatusName(result.srbStatus);
    if (args.json) {
        std::cout << nlohmann::json{{"status", Hex32(result.status)},
                                    {"status_name", StatusName(result.status)},
                                    {"srb_status", result.srbStatus},
                                    {"srb_status_name", srbName},
                                    {"scsi_status", result.scsiStatus},
                                    {"sense", senseValid ? ToHex(result.sense) : ""},
                                    {"data_length", result.dataLength},
                                    {"data", dataOut ? "" : ToHex(data)}}
                         .dump()
                  << "\n";
    } else {
        std::cout << "status " << Hex32(result.status) << " (" << StatusName(result.status)
                  << ")\n";
        // A one-byte span goes through ToHex because a stream would print a uint8_t as a
        // character.
        std::cout << "srb status 0x" << ToHex(std::span(&result.srbStatus, 1)) << " (" << srbName
                  << ")\n";
        std::cout << "scsi status 0x" << ToHex(std::span(&result.scsiStatus, 1)) << "\n";
        // senseValid promises at least 14 bytes, so index 13, the last one read here, exists.
        if (senseValid)
            std::cout << "sense " << ToHex(result.sense) << " (key/asc/ascq "
                      << ToHex(std::span(&result.sense[2], 1)) << "/"
                      << ToHex(std::span(&result.sense[12], 1)) << "/"
                      << ToHex(std::span(&result.sense[13], 1)) << ")\n";
        std::cout << "data length " << result.dataLength << "\n";
        if (!dataOut)
            std::cout << HexDump(data);
    }
    // The report is printed for a failed command too; only the exit code tells a script the
    // outcome.
    return result.good() ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
