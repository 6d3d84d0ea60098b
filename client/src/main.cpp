// kilnar: the command-line client. This first step runs against a host embedded in the
// process (--embedded CONFIG); the host socket comes with kilnard's client server.
#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"
#include "kilnar_host/host_config.h"

using namespace kilnar_cli;

int main(int argc, char** argv) {
    CLI::App app{"kilnar: talk to the Kilnar recording driver"};
    app.require_subcommand(1);
    std::string embedded;
    std::string hostSocket;
    app.add_option("--embedded", embedded, "boot a host in this process from this TOML config");
    app.add_option("--host", hostSocket, "kilnard's client socket");

    bool devicesJson = false;
    auto* devices = app.add_subcommand("devices", "list the devices");
    devices->add_flag("--json", devicesJson, "JSON output");

    IoctlArgs ioctl;
    std::string ioctlOutLength;
    auto* ioctlCmd = app.add_subcommand("ioctl", "send one device-control request");
    ioctlCmd->add_option("DEVICE", ioctl.device, "\\Device\\VeVaveru0, VeVaveru0, 0 or a link")
        ->required();
    ioctlCmd->add_option("CODE", ioctl.code, "hex code or request name")->required();
    ioctlCmd->add_option("--in", ioctl.inputHex, "input bytes in hex");
    ioctlCmd->add_option("--out-len", ioctl.outputLength, "output buffer length")
        ->check(CLI::Range(0u, 1u << 20));
    ioctlCmd->add_flag("--json", ioctl.json, "JSON output");

    ScsiArgs scsi;
    auto* scsiCmd = app.add_subcommand("scsi", "send one CDB through the pass-through request");
    scsiCmd->add_option("DEVICE", scsi.device, "the device")->required();
    scsiCmd->add_option("CDB", scsi.cdbHex, "the command bytes in hex")->required();
    auto* readOpt = scsiCmd->add_option("--read", scsi.readLength, "bytes to read")
                        ->check(CLI::Range(0u, 1u << 20));
    scsiCmd->add_option("--write", scsi.writeFile, "file whose bytes to send")->excludes(readOpt);
    scsiCmd->add_option("--timeout", scsi.timeoutSeconds, "seconds");
    scsiCmd->add_option("--sense", scsi.senseLength, "sense bytes wanted (up to 18)")
        ->check(CLI::Range(0, 18));
    scsiCmd->add_flag("--json", scsi.json, "JSON output");

    std::string infoDevice;
    bool infoJson = false;
    auto* info = app.add_subcommand("info", "parameters and properties of a device");
    info->add_option("DEVICE", infoDevice, "the device")->required();
    info->add_flag("--json", infoJson, "JSON output");

    bool eventsJson = false;
    auto* events = app.add_subcommand("events", "the system event log");
    events->add_flag("--json", eventsJson, "JSON output");
    auto* trace = app.add_subcommand("trace", "the debug trace");
    auto* demo = app.add_subcommand("demo", "boot an embedded host and show that it works");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (demo->parsed())
        return DemoCommand();

    if (!hostSocket.empty() || embedded.empty()) {
        std::cerr << "kilnar: the host socket arrives with kilnard's client server; use "
                     "--embedded CONFIG to run a host inside this process\n";
        return kExitUsage;
    }

    kilnar_host::HostConfig config;
    try {
        config = kilnar_host::HostConfig::load(embedded);
    } catch (const kilnar_host::ConfigError& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
        return kExitUsage;
    }
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(std::move(config));
    } catch (const std::exception& error) {
        std::cerr << "kilnar: the host did not boot: " << error.what() << "\n";
        return kExitFailed;
    }

    int code = kExitOk;
    if (devices->parsed())
        code = DevicesCommand(*session, devicesJson);
    else if (ioctlCmd->parsed())
        code = IoctlCommand(*session, ioctl);
    else if (scsiCmd->parsed())
        code = ScsiCommand(*session, scsi);
    else if (info->parsed())
        code = InfoCommand(*session, infoDevice, infoJson);
    else if (events->parsed())
        code = EventsCommand(*session, eventsJson);
    else if (trace->parsed())
        code = TraceCommand(*session);

    const auto problems = session->shutdown();
    for (const auto& problem : problems)
        std::cerr << "kilnar: verifier: " << problem << "\n";
    return problems.empty() ? code : kExitFailed;
}
