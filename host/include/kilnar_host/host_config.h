// The host's configuration, read from TOML: the system root, the client socket, the time
// scale, the driver image, drive letters and the devices on the SCSI bus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "targets/emulated_recorder.h"
#include "targets/fault_rule.h"

namespace kilnar_host {

// Bad input: the message names the source, the line and the key.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DeviceKind { EmulatedRecorder, EmulatedDisk, Iscsi, Sg };
[[nodiscard]] std::string_view KindName(DeviceKind kind); // "emulated-recorder"

struct VolumeConfig {
    char letter = 0; // upper case
    std::filesystem::path path;
};

struct DeviceConfig {
    std::string name;
    DeviceKind kind = DeviceKind::EmulatedRecorder;
    // Inquiry identity; the target's own defaults when left out.
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> revision;
    targets::MediumKind medium = targets::MediumKind::CdR;
    uint64_t speedBytesPerSecond = 0; // 0: unlimited
    uint32_t bufferBytes = 0;         // 0: the recorder's default for the medium
    bool underrunProtection = true;
    // kind "emulated-disk": the bytes per second of device time its reads deliver; 0: no limit.
    uint64_t readBytesPerSecond = 0;
    std::filesystem::path store; // relative to the root; empty: the disc lives in memory
    std::vector<targets::FaultRule> faults;
    // kind "iscsi": iscsi://HOST[:PORT]/IQN/LUN, the initiator's name (empty: ours), a file
    // with the CHAP credentials (empty: none) and the time-out of a command without its own.
    std::string url;
    std::string initiatorName;
    std::filesystem::path chapFile;
    uint32_t timeoutSeconds = 30;
    // kind "sg": the device node, /dev/sgN or /dev/srN.
    std::filesystem::path path;
    // Who may open the device (a user and a group by name or number, octal permission bits);
    // unset: [host]'s device_owner, device_group and device_mode.
    std::optional<std::string> owner;
    std::optional<std::string> group;
    std::optional<uint32_t> mode;
};

// What one client may make the host spend; the `[host]` table's limit keys.
struct HostLimits {
    // Bytes of client memory (pass-through buffers) one control request may bring, and one
    // connection may have in its requests in flight.
    uint64_t regionBytesPerRequest = 16ull << 20;    // region_bytes_per_request
    uint64_t regionBytesPerConnection = 64ull << 20; // region_bytes_per_connection
    // Connections served at once, in all and for one user; root and the host's own user are
    // not counted, so that they can always reach the host.
    uint32_t connections = 64;        // max_connections
    uint32_t connectionsPerUser = 16; // max_connections_per_user
    // Request threads shared by all connections, beyond the few every connection has of its
    // own (a connection is never left without a thread by the others).
    uint32_t sharedRequestThreads = 128; // max_request_threads
    // Of those, what the requests of one user may hold at once, so that one user's many
    // connections leave threads for the others (as with connections, a quarter by default);
    // root and the host's own user are not held to it.
    uint32_t sharedRequestThreadsPerUser = 32; // max_request_threads_per_user
    // Device handles one connection may have open (each holds some of the host's memory).
    uint32_t handlesPerConnection = 1024; // max_handles_per_connection
    // Size at which the trace and event logs move to <name>.1 (one rotated file is kept).
    uint64_t logRotateBytes = 16ull << 20; // log_rotate_bytes
    // Burn records kept in all and for one user (a job's starter), running jobs' included. A
    // user's new record lets go of that user's oldest ended one, never of another user's.
    uint32_t burnRecords = 1000;       // max_burn_records
    uint32_t burnRecordsPerUser = 100; // max_burn_records_per_user
};

// `[metrics] listen = "ADDRESS:PORT"`: where kilnard serves its metrics as Prometheus text.
struct MetricsConfig {
    std::string address; // a numeric IPv4 or IPv6 address
    uint16_t port = 0;   // 0: any free port (kilnard's log line names it)
};

struct HostConfig {
    std::filesystem::path root;
    std::filesystem::path socket = "/run/kilnar/kilnard.sock";
    uint32_t socketMode = 0660;
    std::string socketGroup; // empty: the host's own group
    // Who may open a device that does not say: owner, group (empty: the socket's group) and
    // permission bits. Opening needs read and write of the caller's class.
    std::string deviceOwner = "root";
    std::string deviceGroup;
    uint32_t deviceMode = 0660;
    double timeScale = 1.0;
    // `real_time_priorities`: whether the driver's read and write threads and the port's queue
    // thread run in the host's real-time class, so that several recorders' writers do not wait
    // behind other programs. Left out, the host asks for it (unless KILNAR_REAL_TIME_PRIORITIES
    // in its environment says false); it has it where the process may (root, CAP_SYS_NICE or
    // the unit's LimitRTPRIO) and says so where not.
    std::optional<bool> realTimePriorities;
    // `driver =` names the service every device binds to, a shortcut past the registry:
    // a bare name ("Kilnar") is the service, loaded from System32/drivers/<name>.sys under the
    // root (for Kilnar, else the build's image); a path is an image of its own, loaded as
    // Kilnar. Relative paths are under the root.
    std::string service = "Kilnar";
    std::filesystem::path driver; // empty: the service's image

    // `binding = "registry"`: the host loads the kernel-driver services the registry starts with
    // the system and binds each device by its installation record or, without one, by the
    // models of the INFs in <root>/inf. The default, "image", binds every device to `driver`.
    bool registryBinding = false;
    HostLimits limits;
    // None: no metrics endpoint (the default).
    std::optional<MetricsConfig> metrics;
    std::vector<VolumeConfig> volumes;
    std::vector<DeviceConfig> devices;

    // Throws ConfigError. `source` names the text in messages (a file name).
    [[nodiscard]] static HostConfig parse(std::string_view text, std::string_view source);
    [[nodiscard]] static HostConfig load(const std::filesystem::path& file);
};

// Speeds as the configuration writes them: "unlimited" (0), "16x" (times the medium's 1x:
// 176,400 B/s for CD, 1,385,000 B/s for DVD, 4,495,000 B/s for BD) or bytes per second. nullopt
// when malformed.
[[nodiscard]] std::optional<uint64_t> ParseSpeed(std::string_view text, targets::MediumKind medium);
// The [[device]] tables of a TOML fragment (what a plug request carries), with the checks of
// a configuration file; a name in `taken` counts as a duplicate too. At least one table.
// Throws ConfigError.
[[nodiscard]] std::vector<DeviceConfig> ParseDeviceTables(std::string_view text,
                                                          std::string_view source,
                                                          const std::vector<std::string>& taken);
// One fault rule as a command line writes it: comma-separated KEY=VALUE pairs with the keys
// op, lba, nth, times and exactly one action of sense (KK/AA/QQ), srb (a transport failure
// instead of the command: selection-timeout, bus-reset, command-timeout, aborted, busy,
// parity-error, adapter-error), lost (the command runs, then that failure is told), short
// (bytes), delay-ms or tur-busy (a count):
// "op=WRITE10,lba=100-200,nth=3,times=2,sense=03/0C/00". The configuration's inline tables
// take the same keys with underscores. Throws ConfigError naming the bad key.
[[nodiscard]] targets::FaultRule ParseFaultRule(std::string_view text);
// "02/04/08" as sense key, ASC and ASCQ in hex.
[[nodiscard]] std::optional<targets::SenseCode> ParseSense(std::string_view text);
// A command name (WRITE10, READ10, TUR, ...) or a hex opcode (0x2A).
[[nodiscard]] std::optional<uint8_t> ParseOpcode(std::string_view text);

} // namespace kilnar_host
