// The configuration's keys, in the order kilnard.toml(5) gives them. Defaults and ranges come
// from the records the parser fills and the types it checks against, where they can.
#include "kilnar_host/config_keys.h"

#include <fmt/format.h>

#include <limits>

#include "targets/medium.h"

namespace kilnar_host {
namespace {

// Nothing in the text is escaped, so it must hold no quote or backslash of its own if the result
// is to read as a TOML string. An empty text gives two quote characters, which is not the same as
// the empty default that rows without a default carry.
std::string Quoted(std::string_view text) {
    return fmt::format("\"{}\"", text);
}
// The mode is quoted because the file takes it as a string. The width of four is a minimum filled
// with zeros: 432 comes out as "0660" and 0 as "0000". Bits above 0777 are not masked off, they
// would be printed too.
std::string Octal(uint32_t mode) {
    return Quoted(fmt::format("{:04o}", mode));
}

// None is put in by hand ahead of the loop, so the list starts with it and is never empty. This
// counts on AllMedia() leaving None out; if it were in there, the name would appear twice.
std::string MediumNames() {
    std::string names = Quoted(targets::MediumName(targets::MediumKind::None));
    // The separator goes in front of each further name, so the text ends without a stray comma.
    for (const targets::MediumKind kind : targets::AllMedia())
        names += ", " + Quoted(targets::MediumName(kind));
    return names;
}

// T appears in no parameter, so each caller must spell it out, and it has to be the type the value
// is stored in: uint32_t gives "1 to 4294967295", uint64_t "1 to 18446744073709551615". The result
// is only text for the reader; no value is checked against it here.
template <typename T>
std::string AtLeastOne() {
    return fmt::format("1 to {}", std::numeric_limits<T>::max());
}

// Builds the list in three steps whose order is the order of the result: the host rows written out
// below, one host row per limit, then the other tables. The rows are positional: table, key, type,
// default, range, meaning and, where given, what holds when the key is left out ("required" if it
// may not be). Default and range are both strings, so swapping them would still compile.
std::vector<ConfigKey> MakeKeys() {
    // Default-constructed records, read only for what their members start out as, so a default
    // changed there shows up here by itself. Defaults written as literals below, such as "image",
    // "unlimited" or the 1 of nth and times, have no such tie and must be changed by hand. The
    // time scale is printed with one decimal, so a default finer than tenths would be rounded in
    // the text.
    const HostConfig host;
    const DeviceConfig device;
    // Shared by socket_mode, device_mode and a device's own mode, so the three cannot drift apart.
    // The rows convert it explicitly because a std::string is not made from a string_view
    // implicitly.
    constexpr std::string_view kModeRange = "octal permission bits, \"0000\" to \"0777\"";
    std::vector<ConfigKey> keys = {
        {"host", "root", "string", "", "a directory",
         "The system root: the registry, System32/drivers, inf, the discs, the logs and the burn "
         "records. kilnard makes it and keeps it its own user's alone (folders 0700, files 0600).",
         "required"},
        {"host", "socket", "string", Quoted(host.socket.string()), "a path",
         "The Unix socket (SOCK_SEQPACKET) the clients connect to."},
        {"host", "socket_mode", "string", Octal(host.socketMode), std::string(kModeRange),
         "The socket's permission bits."},
        {"host", "socket_group", "string", "", "a group name or number",
         "The socket's group: the users who may record.", "the host's own group"},
        {"host", "time_scale", "number", fmt::format("{:.1f}", host.timeScale), "greater than 0",
         "Multiplies every wait and delay of the kernel stand-in, for tests; 1.0 is real time."},
        {"host", "real_time_priorities", "true or false", "", "",
         "Whether the driver's read and write threads and the port's queue thread run in the "
         "real-time class where the process may (root, CAP_SYS_NICE or RLIMIT_RTPRIO 16, which "
         "the unit gives), so that a busy machine does not starve a recorder.",
         "true, unless KILNAR_REAL_TIME_PRIORITIES=false is in kilnard's environment"},
        {"host", "binding", "string", "\"image\"", "\"registry\" or \"image\"",
         "\"registry\" loads the drivers the registry starts with the system and binds each "
         "device by its installation record or the INFs in the root; \"image\" binds every "
         "device to one driver image (host.driver)."},
        {"host", "driver", "string", Quoted(host.service), "a service name or an image's path",
         "With binding \"image\": the service every device binds to (a bare name, its image in "
         "System32/drivers under the root, else the one installed with kilnard), or a driver "
         "image's path (relative paths are under the root)."},
        {"host", "device_owner", "string", Quoted(host.deviceOwner), "a user name or number",
         "The owner of a device that does not name its own."},
        {"host", "device_group", "string", "", "a group name or number",
         "The group of a device that does not name its own.", "the socket's group"},
        {"host", "device_mode", "string", Octal(host.deviceMode), std::string(kModeRange),
         "The permission bits of a device that does not give its own; opening needs read and "
         "write of the caller's class."},
    };
    const HostLimits limits;
    // A limit added to LimitKeys() gets its row here with no further change. The rows land after
    // device_mode and before the metrics table, so the host keys stay together.
    for (const LimitKey& limit : LimitKeys()) {
        // Tells which of the two member pointers is set. The narrow one is followed whenever wide
        // is null, so an entry with neither would dereference a null member pointer.
        const bool wide = limit.wide != nullptr;
        // The same test picks the default and the range, so they agree on the member's type:
        // max_handles_per_connection goes through narrow and gets the uint32_t range,
        // log_rotate_bytes through wide and gets the uint64_t one. The last field is left out,
        // since a limit always has a default to show.
        keys.push_back({"host", limit.name, "integer",
                        std::to_string(wide ? limits.*limit.wide : limits.*limit.narrow),
                        wide ? AtLeastOne<uint64_t>() : AtLeastOne<uint32_t>(), limit.meaning});
    }
    // A list of its own because the limit rows have to come between the host rows and these.
    const std::vector<ConfigKey> rest = {
        {"metrics", "listen", "string", "",
         "\"ADDRESS:PORT\" with a numeric IPv4 address or an IPv6 one in brackets; port 0 to "
         "65535, 0 a free one that kilnard's log line names",
         "Where kilnard serves its metrics as Prometheus text over HTTP (GET /metrics), for a "
         "monitoring system: per recorder the discs recorded, failed and verified since kilnard "
         "started, the underruns and the lowest drive-buffer fill of the last job, and "
         "kilnard's CPU time per gigabyte recorded. Whoever can reach the address reads them: "
         "the recorders' configured names and these counts, nothing of users, files or jobs. "
         "On \"127.0.0.1:9731\" that is this machine's users and programs; an address other "
         "hosts reach shows them to those hosts too.",
         "no metrics endpoint"},
        {"volume", "letter", "string", "", "one letter A to Z, each given once",
         "The drive letter of file object names \\??\\X:\\... that this folder serves.",
         "required"},
        {"volume", "path", "string", "", "a directory", "The folder the drive letter stands for.",
         "required"},

        {"device", "name", "string", "", "a name no other device has",
         "The target's name, as clients and the administration name it.", "required"},
        {"device", "kind", "string", "",
         "\"emulated-recorder\", \"emulated-disk\", \"iscsi\" or \"sg\"",
         "What sits on the bus: an emulated MMC recorder, an emulated disk (vendor DARID and "
         "product DESKTOP make it a cache drive), an iSCSI logical unit or a SCSI generic node.",
         "required"},
        {"device", "owner", "string", "", "a user name or number", "Who owns the device object.",
         "host.device_owner"},
        {"device", "group", "string", "", "a group name or number", "The device object's group.",
         "host.device_group"},
        {"device", "mode", "string", "", std::string(kModeRange),
         "The device object's permission bits.", "host.device_mode"},
        {"device", "vendor", "string", "", "", "Emulated devices: the inquiry vendor.",
         "the emulation's own"},
        {"device", "product", "string", "", "", "Emulated devices: the inquiry product.",
         "the emulation's own"},
        {"device", "revision", "string", "", "", "Emulated devices: the inquiry revision.",
         "the emulation's own"},
        {"device", "medium", "string", Quoted(targets::MediumName(device.medium)), MediumNames(),
         "emulated-recorder: the disc in the drive."},
        {"device", "speed", "string or integer", "\"unlimited\"",
         "\"unlimited\", \"NX\" (N times the medium's 1x) or bytes per second",
         "emulated-recorder: the write speed."},
        {"device", "buffer", "integer", "", AtLeastOne<uint32_t>() + " bytes",
         "emulated-recorder: the drive buffer's size.", "the recorder's default for the medium"},
        {"device", "underrun_protection", "true or false",
         device.underrunProtection ? "true" : "false", "",
         "emulated-recorder: whether the drive survives an empty buffer."},
        {"device", "store", "string", "", "a path inside the root, relative to it",
         "emulated-recorder: the file that keeps the disc across restarts.",
         "the disc lives in memory"},
        {"device", "faults", "array of inline tables", "[]", "see FAULT RULES",
         "emulated-recorder: the fault script, rules that answer matching commands with "
         "failures."},
        {"device", "read_rate", "integer", "", AtLeastOne<uint64_t>() + " bytes per second",
         "emulated-disk: the bytes per second its reads deliver, in the host's time scale.",
         "as fast as the host"},
        {"device", "url", "string", "", "iscsi://HOST[:PORT]/IQN/LUN, without credentials",
         "iscsi: the logical unit.", "required"},
        {"device", "initiator", "string", "", "an IQN", "iscsi: the initiator's name.",
         "kilnard's own"},
        {"device", "chap_file", "string", "", "a file readable by its owner only",
         "iscsi: the CHAP credentials, \"user = NAME\" and \"secret = SECRET\"; never logged.",
         "no authentication"},
        {"device", "timeout", "integer", std::to_string(device.timeoutSeconds),
         AtLeastOne<uint32_t>() + " seconds", "iscsi: the time-out of a command without its own."},
        {"device", "path", "string", "", "an absolute path such as /dev/sg1 or /dev/sr0",
         "sg: the device node.", "required"},

        {"device.faults", "op", "string", "",
         "a command name (WRITE10, READ10, TUR, ...) or "
         "a hex opcode (0x2A)",
         "The command the rule matches.", "every command"},
        {"device.faults", "lba", "string", "", "\"N\" or \"FIRST-LAST\"",
         "The logical blocks a matching command touches.", "any"},
        {"device.faults", "nth", "integer", "1", "1 or more",
         "The first matching command the rule answers."},
        {"device.faults", "times", "integer", "1", "1 or more",
         "How many matching commands in a row it answers."},
        {"device.faults", "sense", "string", "", "\"KK/AA/QQ\" in hex",
         "Answer CHECK CONDITION with this sense key, ASC and ASCQ."},
        {"device.faults", "srb", "string", "",
         "selection-timeout, bus-reset, command-timeout, aborted, busy, parity-error, "
         "adapter-error",
         "A transport failure instead of the command."},
        {"device.faults", "lost", "string", "", "as srb",
         "The command runs, then this transport failure is reported."},
        {"device.faults", "short", "integer", "", "bytes", "Move only this many bytes."},
        {"device.faults", "delay_ms", "integer", "", "milliseconds", "Answer this much later."},
        {"device.faults", "tur_busy", "integer", "", "a count",
         "Answer this many TEST UNIT READY with long write in progress."},
    };
    // Copies the rows, as rest is const, and puts them at the end so that the order within each
    // table is kept.
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}

} // namespace

// Ties each limit's name in the file to the HostLimits member that holds it. Each row sets exactly
// one of the two pointers, the first for a 64-bit member and the second for a 32-bit one, and
// leaves the other null; MakeKeys relies on that. A meaning that starts with "..." continues the
// row above it, so those rows must stay directly below their partners.
const std::vector<LimitKey>& LimitKeys() {
    // Built on the first call and kept, so the reference stays good while the program runs.
    // Relations between two limits, such as region_bytes_per_connection being at least
    // region_bytes_per_request, stand here as text; the table itself does not compare them.
    static const std::vector<LimitKey> keys = {
        {"region_bytes_per_request", &HostLimits::regionBytesPerRequest, nullptr,
         "Bytes of client memory (pass-through buffers) one request may bring."},
        {"region_bytes_per_connection", &HostLimits::regionBytesPerConnection, nullptr,
         "... that the requests in flight on one connection may hold; at least "
         "region_bytes_per_request."},
        {"max_connections", nullptr, &HostLimits::connections,
         "Connections served at once; root and kilnard's own user are not counted."},
        {"max_connections_per_user", nullptr, &HostLimits::connectionsPerUser, "... of one user."},
        {"max_request_threads", nullptr, &HostLimits::sharedRequestThreads,
         "Request threads shared by all connections, beyond the two every connection has of its "
         "own."},
        {"max_request_threads_per_user", nullptr, &HostLimits::sharedRequestThreadsPerUser,
         "Of the shared threads, what one user's requests may hold at once."},
        {"max_handles_per_connection", nullptr, &HostLimits::handlesPerConnection,
         "Device handles open at once on one connection."},
        {"log_rotate_bytes", &HostLimits::logRotateBytes, nullptr,
         "The size at which log/trace.log and log/events.log move to *.1 (one rotated file is "
         "kept)."},
        {"max_burn_records", nullptr, &HostLimits::burnRecords,
         "Burn records kept, running jobs' included."},
        {"max_burn_records_per_user", nullptr, &HostLimits::burnRecordsPerUser,
         "... of one user's jobs, at most max_burn_records: a new one lets go of that user's "
         "oldest ended record, never of another user's."},
    };
    return keys;
}

// The list is made by the first caller; others arriving meanwhile wait for it, and later calls get
// the same vector. Should MakeKeys throw, nothing is kept and the next call tries again. MakeKeys
// and LimitKeys must not call back into this function, as the static would then be entered while
// it is still being initialised.
const std::vector<ConfigKey>& ConfigKeys() {
    static const std::vector<ConfigKey> keys = MakeKeys();
    return keys;
}

// Matches the whole table name: "device" does not bring in the keys of "device.faults", and
// "volume" gives letter and path. An unknown table gives an empty vector, not an error. The names
// keep the list's order, and the views stay valid after the return because the list they come from
// is static.
std::vector<std::string_view> ConfigKeyNames(std::string_view table) {
    std::vector<std::string_view> names;
    // Taken by reference, so that a view refers to the list's own row and not to a loop copy that
    // ends with the iteration.
    for (const ConfigKey& key : ConfigKeys())
        if (key.table == table)
            names.push_back(key.name);
    return names;
}

} // namespace kilnar_host
