// `kilnar scsi`: one CDB through the driver's pass-through request.
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"
#include "names.h"
#include "passthrough.h"

namespace kilnar_cli {

int ScsiCommand(Session& session, const ScsiArgs& args) {
    const auto cdb = FromHex(args.cdbHex);
    if (!cdb || cdb->empty() || cdb->size() > 16) {
        std::cerr << "kilnar: CDB \"" << args.cdbHex << "\" must be 1 to 16 hex bytes\n";
        return kExitUsage;
    }
    std::vector<uint8_t> data;
    const bool dataOut = !args.writeFile.empty();
    if (dataOut) {
        std::ifstream in(args.writeFile, std::ios::binary);
        if (!in) {
            std::cerr << "kilnar: cannot read " << args.writeFile << "\n";
            return kExitUsage;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        data.resize(args.readLength);
    }
    std::unique_ptr<nt::DeviceHandle> handle;
    const NTSTATUS opened = session.open(args.device, handle);
    if (opened != STATUS_SUCCESS) {
        std::cerr << "kilnar: cannot open " << args.device << ": " << Hex32(uint32_t(opened)) << " "
                  << StatusName(uint32_t(opened)) << "\n";
        return kExitFailed;
    }
    const auto result =
        PassThrough(session, *handle, *cdb, data, dataOut, args.timeoutSeconds, args.senseLength);
    (void)handle->close();
    const auto& record = result.record;
    // The record says how many bytes moved; a read shows only those.
    if (!dataOut && IsSuccess(result.status))
        data.resize(std::min<size_t>(data.size(), record.dataLength));
    const std::span<const uint8_t> sense(record.senseData,
                                         std::min<size_t>(record.senseLength, 18));
    // The driver fills the sense bytes for a command that failed, and clears them otherwise.
    const bool senseValid = IsSuccess(result.status) && !result.good() && sense.size() >= 14;
    if (args.json) {
        std::cout << nlohmann::json{{"status", Hex32(result.status)},
                                    {"status_name", StatusName(result.status)},
                                    {"srb_status", record.srbStatus},
                                    {"srb_status_name", SrbStatusName(record.srbStatus)},
                                    {"scsi_status", record.scsiStatus},
                                    {"sense", senseValid ? ToHex(sense) : ""},
                                    {"data_length", record.dataLength},
                                    {"data", dataOut ? "" : ToHex(data)}}
                         .dump()
                  << "\n";
    } else {
        std::cout << "status " << Hex32(result.status) << " (" << StatusName(result.status)
                  << ")\n";
        std::cout << "srb status 0x" << ToHex(std::span(&record.srbStatus, 1)) << " ("
                  << SrbStatusName(record.srbStatus) << ")\n";
        std::cout << "scsi status 0x" << ToHex(std::span(&record.scsiStatus, 1)) << "\n";
        if (senseValid)
            std::cout << "sense " << ToHex(sense) << " (key/asc/ascq "
                      << ToHex(std::span(&record.senseData[2], 1)) << "/"
                      << ToHex(std::span(&record.senseData[12], 1)) << "/"
                      << ToHex(std::span(&record.senseData[13], 1)) << ")\n";
        std::cout << "data length " << record.dataLength << "\n";
        if (!dataOut)
            std::cout << HexDump(data);
    }
    return result.good() ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
