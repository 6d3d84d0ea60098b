// kilnar: the command-line client. Every command goes through libkilnar, to kilnard's socket
// (--host, $KILNAR_HOST, /run/kilnar/kilnard.sock) or to a host booted inside this process
// (--embedded CONFIG), which serves it through the same protocol.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "commands.h"
#include "error_texts.h"
#include "interrupts.h"
#include "kilnar/protocol.h"
#include "kilnar_host/host_config.h"
#include "medium_preparation.h"
#include "record_command.h"
#include "session.h"

using namespace kilnar_cli;

namespace {

// The parser writes straight into these fields through references, so the object has to outlive
// app.parse. Several commands share a field, such as device, json or name; that works because
// exactly one top-level command is accepted per run.
struct Arguments {
    std::string embedded;
    std::string hostSocket;
    bool json = false;
    bool follow = false;
    std::string device;
    std::string name;
    std::string step;
    std::string file;
    std::vector<std::string> rules;
    bool clear = false;
    std::string action;
    // Zero does not tell whether N was given; main asks the option itself for that.
    uint32_t count = 0;
    bool watch = false;
    CacheDriveArgs cacheDrive;
    IoctlArgs ioctl;
    ScsiArgs scsi;
    DiscArgs disc;
    RecordArgs record;
    VerifyArgs verify;
    TowerArgs tower;
    // Kept as text for the parser's membership check and turned into a RequestKind after parsing.
    std::string request = "ex2";
    RegArgs reg;
};

// The pre-gap options of record and verify (verify needs them to find the tracks again).
void AddPregapOptions(CLI::App& command, PregapOptions& pregap,
                      std::optional<uint32_t>& trackNumber) {
    // These write into the caller's PregapOptions, so record and verify each keep their own
    // blocks, start and block size. Only the track number goes to a separate optional, which main
    // copies over after parsing.
    command.add_option("--pregap-blocks", pregap.blocks, "blocks of the pre-gap the driver writes");
    command.add_option("--pregap-start", pregap.startLba, "the pre-gap's first LBA (default 0)");
    command
        .add_option("--pregap-block-size", pregap.blockSize,
                    "the pre-gap's block size (default: the first track's)")
        ->check(CLI::Range(1u, MAX_BLOCK_SIZE));
    // An optional, so that leaving the option out can be told from giving a number. The range also
    // makes the later cast to uint8_t lossless.
    command.add_option("--pregap-track", trackNumber, "the track number its headers carry")
        ->check(CLI::Range(1u, 99u));
}

// Connects as the options say; nullptr after printing why not (with `json` for a program
// too), with the exit code set.
std::unique_ptr<Session> Connect(const Arguments& args, bool json, int& exitCode) {
    exitCode = kExitFailed;
    if (!args.embedded.empty()) {
        kilnar_host::HostConfig config;
        try {
            config = kilnar_host::HostConfig::load(args.embedded);
        } catch (const kilnar_host::ConfigError& error) {
            std::cerr << "kilnar: " << error.what() << "\n";
            exitCode = kExitUsage;
            return nullptr;
        }
        try {
            return Session::Embedded(std::move(config));
        } catch (const std::exception& error) {
            std::cerr << "kilnar: the host did not boot: " << error.what() << "\n";
            return nullptr;
        }
    }
    const std::string socket =
        args.hostSocket.empty() ? kilnar::DefaultHostSocket() : args.hostSocket;
    try {
        return Session::Remote(socket);
    } catch (const kilnar::Error& error) {
        Report({NoHostText(socket, error.what()), std::nullopt}, json);
        return nullptr;
    }
}

} // namespace

int main(int argc, char** argv) {
    Interrupts interrupts; // before any other thread exists

    CLI::App app{"kilnar: talk to the Kilnar recording driver through kilnard"};
    app.require_subcommand(1);
    Arguments args;
    auto* embeddedOpt = app.add_option("--embedded", args.embedded,
                                       "boot a host in this process from this TOML config");
    app.add_option("--host", args.hostSocket,
                   "kilnard's socket (default: $KILNAR_HOST, else /run/kilnar/kilnard.sock)")
        ->excludes(embeddedOpt);
    const std::string deviceHelp = "\\Device\\VeVaveru0, VeVaveru0, 0, a link or a target name";
    constexpr uint32_t kMaxData = uint32_t(kilnar::wire::kMaxDataBytes);

    auto* devices = app.add_subcommand("devices", "list the devices");
    devices->add_flag("--json", args.json, "JSON output");

    auto* ioctl = app.add_subcommand("ioctl", "send one device-control request");
    ioctl->add_option("DEVICE", args.ioctl.device, deviceHelp)->required();
    ioctl->add_option("CODE", args.ioctl.code, "hex code or request name")->required();
    ioctl->add_option("--in", args.ioctl.inputHex, "input bytes in hex");
    ioctl->add_option("--out-len", args.ioctl.outputLength, "output buffer length")
        ->check(CLI::Range(0u, kMaxData));
    ioctl->add_flag("--json", args.ioctl.json, "JSON output");

    auto* scsi = app.add_subcommand("scsi", "send one CDB through the pass-through request");
    scsi->add_option("DEVICE", args.scsi.device, deviceHelp)->required();
    scsi->add_option("CDB", args.scsi.cdbHex, "the command bytes in hex")->required();
    auto* readOpt =
        scsi->add_option("--read", args.scsi.readLength, "bytes to read")
            ->check(CLI::Range(0u, kMaxData - uint32_t(sizeof(SCSI_OPERATION_REQUEST))));
    scsi->add_option("--write", args.scsi.writeFile, "file whose bytes to send")->excludes(readOpt);
    scsi->add_option("--timeout", args.scsi.timeoutSeconds, "seconds");
    scsi->add_option("--sense", args.scsi.senseLength, "sense bytes wanted (up to 18)")
        ->check(CLI::Range(0, 18));
    scsi->add_flag("--json", args.scsi.json, "JSON output");

    auto* info = app.add_subcommand("info", "parameters and properties of a device");
    info->add_option("DEVICE", args.device, deviceHelp)->required();
    info->add_flag("--json", args.json, "JSON output");
    bool msinfo = false;
    info->add_flag("--msinfo", msinfo,
                   "print only last_session_start,next_writable_address for mkisofs -C");

    auto* blank = app.add_subcommand("blank", "blank the CD-RW or DVD-RW in DEVICE (BLANK)");
    BlankArgs blankArgs;
    blank->add_option("DEVICE", blankArgs.device, deviceHelp)->required();
    bool fastBlank = false;
    auto* fast =
        blank->add_flag("--fast", fastBlank, "its lead-in and management areas only (the default)");
    blank->add_flag("--all", blankArgs.all, "the whole disc")->excludes(fast);
    blank->add_flag("--json", blankArgs.json, "one JSON object at the end");

    auto* format = app.add_subcommand(
        "format", "format the DVD-RW, DVD+RW, BD-RE or blank BD-R in DEVICE (FORMAT UNIT)");
    FormatArgs formatArgs;
    format->add_option("DEVICE", formatArgs.device, deviceHelp)->required();
    auto* spareOpt = format->add_option("--spare", formatArgs.spare,
                                        "a BD's spare areas, in bytes (256M to 1280M)");
    format->add_flag("--no-spare", formatArgs.noSpare, "a BD-RE without spare areas")
        ->excludes(spareOpt);
    format->add_flag("--quick", formatArgs.quick,
                     "DVD-RW quick format; DVD+RW: return while the drive formats on; BD-RE: no "
                     "certification");
    format->add_flag("--json", formatArgs.json, "one JSON object at the end");

    auto* events = app.add_subcommand("events", "the system event log");
    events->add_flag("--json", args.json, "JSON output (one object per line with --follow)");
    events->add_flag("--follow", args.follow, "keep showing new entries until Ctrl-C");
    auto* trace = app.add_subcommand("trace", "the debug trace");
    trace->add_flag("--follow", args.follow, "keep showing new lines until Ctrl-C");

    auto* pnp = app.add_subcommand("pnp", "a plug-and-play step on a device (administration)");
    pnp->add_option("DEVICE", args.device, deviceHelp)->required();
    pnp->add_option("STEP", args.step, "the step")
        ->required()
        ->check(CLI::IsMember({"query-remove", "cancel-remove", "remove", "surprise-remove",
                               "query-stop", "cancel-stop", "stop", "start"}));
    auto* plug = app.add_subcommand("plug", "plug the [[device]] tables of a TOML file");
    plug->add_option("TOML-FRAGMENT-FILE", args.file, "the file")->required();
    auto* unplug = app.add_subcommand("unplug", "unplug a configured device");
    unplug->add_option("NAME", args.name, "the target's name")->required();
    auto* fault = app.add_subcommand("fault", "set or clear a device's fault rules");
    fault->add_option("NAME", args.name, "the target's name")->required();
    fault->add_option("RULE", args.rules, "op=WRITE10,lba=100-200,nth=3,sense=03/0C/00 ...");
    fault->add_flag("--clear", args.clear, "remove every rule");

    auto* disc = app.add_subcommand("disc", "the disc of an emulated recorder");
    disc->add_option("NAME", args.disc.target, "the target's name")->required();
    disc->add_option("ACTION", args.disc.action, "info, blank or export")
        ->required()
        ->check(CLI::IsMember({"info", "blank", "export"}));
    disc->add_option("--iso", args.disc.iso, "export as an ISO image to this file");
    disc->add_option("--bin", args.disc.bin, "export as BIN to this file (with --cue)");
    disc->add_option("--cue", args.disc.cue, "the cue sheet of a BIN export");
    disc->add_flag("--json", args.disc.json, "the host's JSON as it is");

    auto* cache = app.add_subcommand("cache", "size or free a recorder's cache buffer pool");
    cache->add_option("DEVICE", args.device, deviceHelp)->required();
    cache->add_option("ACTION", args.action, "alloc or free")
        ->required()
        ->check(CLI::IsMember({"alloc", "free"}));
    auto* countOpt = cache->add_option("N", args.count, "buffers to allocate");

    auto* status = app.add_subcommand("status", "the recording job's status record");
    status->add_option("DEVICE", args.device, deviceHelp)->required();
    status->add_flag("--json", args.json, "JSON output (one object per line with --watch)");
    status->add_flag("--watch", args.watch,
                     "again every second while the job is in process, until Ctrl-C");
    auto* abortJob = app.add_subcommand("abort", "ask the running recording job to stop");
    abortJob->add_option("DEVICE", args.device, deviceHelp)->required();
    bool closeMulti = false;
    auto* closeDisc = app.add_subcommand(
        "close", "close what a job left open (its track and session), so that it reads back");
    closeDisc->add_option("DEVICE", args.device, deviceHelp)->required();
    closeDisc->add_flag("--multi", closeMulti, "leave the disc appendable for a later record");

    auto* cacheDrive = app.add_subcommand("cachedrive", "cache-drive records and their lock");
    cacheDrive->require_subcommand(1);
    auto* cdCreate = cacheDrive->add_subcommand("create", "register drive LETTER at ADDRESS");
    cdCreate->add_option("DEVICE", args.cacheDrive.device, deviceHelp)->required();
    cdCreate->add_option("LETTER", args.cacheDrive.letter, "the drive letter")->required();
    cdCreate->add_option("ADDRESS", args.cacheDrive.address, "the cache drive's address")
        ->required();
    auto* cdBind = cacheDrive->add_subcommand("bind", "bind DEVICE to the record serving LETTER");
    cdBind->add_option("DEVICE", args.cacheDrive.device, deviceHelp)->required();
    cdBind->add_option("LETTER", args.cacheDrive.letter, "the drive letter")->required();
    auto* cdLock = cacheDrive->add_subcommand(
        "lock", "take the bound record's lock (may wait) and hold it until Ctrl-C");
    cdLock->add_option("DEVICE", args.cacheDrive.device, deviceHelp)->required();
    cdLock->add_flag("--keep", args.cacheDrive.keep,
                     "leave it locked when the command ends, until an unlock (administrators)");
    auto* cdUnlock = cacheDrive->add_subcommand("unlock", "give the bound record's lock back");
    cdUnlock->add_option("DEVICE", args.cacheDrive.device, deviceHelp)->required();

    const std::string sourceHelp =
        "an ISO image, a CUE sheet (*.cue) with one BIN file, or the file --tracks describes; it "
        "must lie under a volume of the host";
    std::optional<uint32_t> pregapTrack;
    auto* record = app.add_subcommand("record", "record SOURCE on DEVICE as one recording job");
    record->add_option("DEVICE", args.record.device, deviceHelp)->required();
    record
        ->add_option("SOURCE", args.record.source,
                     sourceHelp + "; or - for standard input, or a FIFO (an ISO image's bytes)")
        ->required();
    record->add_option("--tracks", args.record.tracksFile,
                       std::string("SOURCE's tracks from ") + kTrackTableHelp);
    record->add_option("--request", args.request, "the job request: disc, ex or ex2 (default ex2)")
        ->check(CLI::IsMember({"disc", "ex", "ex2"}));
    record->add_option("--buffers", args.record.buffers, "cache buffers to allocate (default 60)")
        ->check(CLI::Range(1u, 1000u));
    record
        ->add_option("--refill", args.record.job.refillPercent,
                     "refill the queue below this percent of its buffers (10 to 99)")
        ->check(CLI::Range(10u, 99u));
    record->add_option("--write-type", args.record.job.writeType, "the job's write type (0 to 15)")
        ->check(CLI::Range(0u, 15u));
    record->add_flag("--checksum-only", args.record.job.checksumOnly,
                     "read the source and sum it, write nothing");
    record->add_flag("--unbuffered", args.record.job.unbuffered,
                     "read the source past the page cache (for an image larger than memory)");
    AddPregapOptions(*record, args.record.pregap, pregapTrack);
    record->add_flag("--pregap-headers", args.record.pregap.headers,
                     "stamp the pre-gap's blocks with headers");
    auto* offsetOpt = record->add_option("--offset", args.record.job.fileOffset,
                                         "bytes to add to every source offset (--request ex only)");
    record->add_flag("--no-wait", args.record.noWait,
                     "start the job and return; the cache buffers stay allocated and the disc "
                     "is not closed");
    record->add_flag("--multi", args.record.multiSession,
                     "close the session but leave the disc appendable for a later record");
    record->add_flag("--eject", args.record.eject, "open the tray once the disc is closed");
    record->add_flag("--dummy", args.record.dummy,
                     "a test write: the drive goes through the recording, the disc stays blank");
    record->add_option("--speed", args.record.speed,
                       "write speed: a factor of the medium's 1x (8x) or kB/s (5540)");
    record->add_option("--cache-drive", args.record.cacheDrive,
                       "the cache drive SOURCE lies on: the job reads through the drive's lock");
    record->add_flag("--force", args.record.force, "start although the cache drive cannot keep up");
    record->add_option("--stage-dir", args.record.stageDir,
                       "a folder on a volume of the host for the staged copy of tracks the "
                       "driver cannot read where they lie (default: beside SOURCE)");
    record->add_option("--size", args.record.size,
                       "with SOURCE - (standard input) or a FIFO: the stream's size in bytes (K, "
                       "M, G, or s for 2048-byte blocks), checked against the disc before the "
                       "stream is read; without it the stream is read to its end first");
    record->add_flag("--overburn", args.record.overburn,
                     "record although SOURCE needs more blocks than the disc has free (past the "
                     "disc's stated capacity; the drive may refuse the last blocks)");
    record->add_flag("--json", args.record.json, "one JSON object at the end");

    auto* verify = app.add_subcommand("verify", "compare what DEVICE recorded with SOURCE");
    verify->add_option("DEVICE", args.verify.device, deviceHelp)->required();
    verify->add_option("SOURCE", args.verify.source, sourceHelp)->required();
    verify->add_option("--tracks", args.verify.tracksFile,
                       std::string("SOURCE's tracks from ") + kTrackTableHelp);
    AddPregapOptions(*verify, args.verify.pregap, pregapTrack);

    verify->add_option("--burn", args.verify.burn,
                       "the burn record that gets the result (default: the job's that recorded "
                       "the tracks read)");
    auto* verifySession =
        verify->add_option("--session", args.verify.session,
                           "read the disc's session N (default: the tracks the last job that "
                           "recorded SOURCE wrote, else the last job's, else the last session)");
    verify->add_option("--track", args.verify.track, "read from the disc's track N on")
        ->excludes(verifySession);

    auto* burns = app.add_subcommand("burns", "kilnard's records of recording jobs");
    burns->add_flag("--json", args.json, "as kilnard stores them");
    burns->add_subcommand("list", "the records you may see (the default)")
        ->add_flag("--json", args.json, "as JSON");
    auto* burnShow = burns->add_subcommand("show", "one record");
    burnShow->add_option("ID", args.name, "the record's id")->required();
    burnShow->add_flag("--json", args.json, "the document as kilnard stores it");

    auto* tower = app.add_subcommand("tower", "record IMAGE on several recorders at once");
    tower->add_option("IMAGE", args.tower.source, sourceHelp)->required();
    tower->add_option("RECORDER", args.tower.recorders, deviceHelp);
    tower->add_flag("--all", args.tower.all, "every started recorder of the host");
    tower->add_flag("--verify", args.tower.verify, "read each disc back and compare it");
    tower->add_option("--speed", args.tower.speed,
                      "write speed: a factor of the medium's 1x (8x) or kB/s (5540)");
    tower->add_option("--buffers", args.tower.buffers, "cache buffers per job (default 60)")
        ->check(CLI::Range(1u, 1000u));
    tower->add_option("--cache-drive", args.tower.cacheDrive,
                      "the cache drive IMAGE lies on: its jobs read through the drive's lock");
    tower->add_flag("--force", args.tower.force, "start although the source cannot keep up");
    tower->add_flag("--overburn", args.tower.overburn,
                    "record although IMAGE needs more blocks than a disc has free (past the "
                    "disc's stated capacity; the drive may refuse the last blocks)");
    tower->add_flag("--unbuffered", args.tower.unbuffered,
                    "read the image past the page cache (for an image larger than memory)");
    tower->add_flag("--json", args.tower.json, "one JSON object at the end, no live view");
    auto* top = app.add_subcommand("top", "the live view of every job on the host (q quits)");

    auto* demo = app.add_subcommand("demo", "boot an embedded host and show that it works");

    auto* reg = app.add_subcommand("reg", "a system root's registry as .reg text (read directly)");
    reg->require_subcommand(1);
    reg->add_option("--root", args.reg.root, "the system root")->capture_default_str();
    auto* regQuery = reg->add_subcommand("query", "a key's values and the keys beneath it");
    regQuery->add_option("KEY", args.reg.key, "HKEY_LOCAL_MACHINE\\SYSTEM\\...")->required();
    auto* regExport = reg->add_subcommand("export", "a key and everything beneath it");
    regExport->add_option("KEY", args.reg.key, "default: HKEY_LOCAL_MACHINE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (demo->parsed())
        return DemoCommand();
    if (reg->parsed()) {
        args.reg.action = regQuery->parsed() ? "query" : "export";
        return RegCommand(args.reg);
    }
    if (pregapTrack) {
        args.record.pregap.trackNumber = uint8_t(*pregapTrack);
        args.verify.pregap.trackNumber = uint8_t(*pregapTrack);
    }
    args.record.job.kind = args.request == "disc" ? RequestKind::Disc
                           : args.request == "ex" ? RequestKind::Ex
                                                  : RequestKind::Ex2;
    if (record->parsed() && offsetOpt->count() > 0 && args.record.job.kind != RequestKind::Ex) {
        std::cerr << "kilnar: --offset goes only with --request ex\n";
        return kExitUsage;
    }

    int code = kExitOk;
    const bool json = args.json || args.record.json || args.tower.json || args.ioctl.json ||
                      args.scsi.json || args.disc.json;
    auto session = Connect(args, json, code);
    if (!session)
        return code;
    kilnar::Client& client = session->client();
    // The time scale of an embedded host's platform; kilnard's drives run in real time.
    const double timeScale = session->host() ? session->host()->config().timeScale : 1.0;
    try {
        if (devices->parsed())
            code = DevicesCommand(client, args.json);
        else if (ioctl->parsed())
            code = IoctlCommand(client, args.ioctl);
        else if (scsi->parsed())
            code = ScsiCommand(client, args.scsi);
        else if (info->parsed())
            code = InfoCommand(client, args.device, args.json, msinfo);
        else if (blank->parsed())
            code = BlankCommand(client, blankArgs, timeScale);
        else if (format->parsed())
            code = FormatCommand(client, formatArgs, timeScale);
        else if (events->parsed())
            code = EventsCommand(client, args.json, args.follow,
                                 args.follow ? interrupts.catchInterrupts() : std::stop_token());
        else if (trace->parsed())
            code = TraceCommand(client, args.follow,
                                args.follow ? interrupts.catchInterrupts() : std::stop_token());
        else if (pnp->parsed())
            code = PnpCommand(client, args.device, args.step);
        else if (plug->parsed())
            code = PlugCommand(client, args.file);
        else if (unplug->parsed())
            code = UnplugCommand(client, args.name);
        else if (fault->parsed())
            code = FaultCommand(client, args.name, args.rules, args.clear);
        else if (disc->parsed())
            code = DiscCommand(client, args.disc);
        else if (cache->parsed())
            code = CacheCommand(client, args.device, args.action,
                                countOpt->count() ? std::optional(args.count) : std::nullopt);
        else if (status->parsed())
            code = StatusCommand(client, args.device, args.json, args.watch,
                                 args.watch ? interrupts.catchInterrupts() : std::stop_token());
        else if (record->parsed())
            code = RecordCommand(client, args.record, interrupts.catchInterrupts(), timeScale);
        else if (verify->parsed())
            code = VerifyCommand(client, args.verify);
        else if (burns->parsed())
            code = BurnsCommand(client, burnShow->parsed() ? args.name : "", args.json);
        else if (tower->parsed())
            code = TowerCommand(client, args.tower, interrupts.catchInterrupts());
        else if (top->parsed())
            code = TopCommand(client, interrupts.catchInterrupts());
        else if (abortJob->parsed())
            code = AbortCommand(client, args.device);
        else if (closeDisc->parsed())
            code = CloseCommand(client, args.device, closeMulti, timeScale);
        else if (cacheDrive->parsed()) {
            for (auto* action : {cdCreate, cdBind, cdLock, cdUnlock})
                if (action->parsed())
                    args.cacheDrive.action = action->get_name();
            code = CacheDriveCommand(client, args.cacheDrive,
                                     cdLock->parsed() ? interrupts.catchInterrupts()
                                                      : std::stop_token());
        }
    } catch (const kilnar::Error& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
        code = kExitFailed;
    }

    // A job stopped by a signal ends the command as the signal would for a shell.
    if (code == kExitInterrupted)
        code = 128 + (interrupts.caught() != 0 ? interrupts.caught() : SIGINT);
    const auto problems = session->shutdown();
    for (const auto& problem : problems)
        std::cerr << "kilnar: verifier: " << problem << "\n";
    return problems.empty() ? code : kExitFailed;
}
