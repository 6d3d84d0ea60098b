// libkilnar: what a recording application uses to reach Kilnar's devices through kilnard.
//
//   auto client = kilnar::Client::connect(kilnar::DefaultHostSocket());
//   kilnar::Device recorder = client->open("VeVaveru0");
//   RECORDER_PARAMETERS parameters{};
//   if (kilnar::Succeeded(recorder.queryParameters(parameters))) ...
//
// A Client may be used from several threads at once; each call is one request and several may
// be in flight (a call that blocks in the driver does not hold up the others). Failures of the
// connection itself (host gone, refused, malformed reply) throw kilnar::Error; a request the
// driver or the host refuses returns its NTSTATUS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "kilnar/KilnarIoctl.h"

namespace kilnar {

// The connection failed, or a request could not be made (too large for one message, a file
// an export cannot write); no request result.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline bool Succeeded(uint32_t status) {
    return int32_t(status) >= 0;
}
// "STATUS_ACCESS_DENIED", or "" for a status this library does not name.
std::string StatusName(uint32_t status);

// $KILNAR_HOST, else /run/kilnar/kilnard.sock.
std::string DefaultHostSocket();

struct ControlResult {
    uint32_t status = 0;
    uint64_t information = 0;
    std::vector<uint8_t> output; // the bytes the host copied back
};

// Memory of this process that a request may reach beyond its input and output (the
// pass-through's data buffer). It travels with the request and, when writable, back.
struct Memory {
    void* address = nullptr;
    size_t length = 0;
    bool readable = true; // the driver may read it (its bytes are sent)
    bool writable = true; // the driver may write it (its bytes come back)
};

struct ScsiResult {
    uint32_t status = 0; // of the request
    uint64_t information = 0;
    uint8_t srbStatus = 0;
    uint8_t scsiStatus = 0;
    uint32_t dataLength = 0;    // the bytes the command moved, as the driver returned it
    std::vector<uint8_t> sense; // as many bytes as the request asked for
    // The request succeeded and the device answered GOOD.
    [[nodiscard]] bool good() const;
};

struct InterfaceLink {
    std::string link;
    bool enabled = false;
};

struct DeviceInfo {
    std::optional<unsigned> number; // N of \Device\VeVaveruN
    std::string name;               // \Device\VeVaveruN, or "" when the unit has no stack
    std::string kind;               // recorder, cache-drive, unbound
    std::string state;              // started, added, removed, failed (see error), absent
    std::string link;               // interface link, or ""
    std::vector<std::string> hardwareIds;
    std::string vendor, product, revision;
    std::string target;     // the configured device's name
    std::string targetKind; // emulated-recorder, emulated-disk
    uint32_t startStatus = 0;
    std::string error; // why the host could not reach the unit ("" when it could)
    // Real seconds one second of the unit's own time lasts (a host may run emulated units
    // faster than life); the rates a unit reports are in its own time.
    double timeScale = 1.0;
    // Whether the host runs the driver's threads of the unit in its real-time class; when it
    // asked for that and may not have it, its sentence on why and what that risks.
    bool realTimePriorities = false;
    std::string realTimeNote;
};

// A drive letter of the host's file object names (\??\D:\dir\file) and the host directory
// behind it.
struct VolumeInfo {
    char letter = 0; // upper case
    std::string path;
};

struct EventEntry {
    uint64_t sequence = 0;
    std::string time; // ISO 8601, UTC
    std::string source;
    std::string device;
    uint32_t code = 0;    // the entry's error code (an NTSTATUS-style message code)
    std::string severity; // success, informational, warning, error
    std::string text;     // from the writing driver's message table
    std::vector<uint32_t> dump;
};

// One burn record as the list shows it. The whole record is a JSON document (Client::burn).
struct BurnSummary {
    std::string id;
    std::string device;  // \Device\VeVaveruN
    std::string target;  // the configured device's name
    std::string source;  // the source as the job's client named it
    std::string outcome; // RECSTAT_ name; "RECSTAT_IN_PROCESS" while the job runs
    std::string started; // ISO 8601, UTC
    std::string ended;   // "" while the job runs
    std::string verify;  // "" when not verified, else the verify's result ("identical", ...)
};

// What a verify of a recorded disc found, for the job's burn record. kilnard notes it only on
// the record of the job that recorded those tracks from that source, on the disc still in the
// drive.
struct VerifyNote {
    std::string result; // "identical", "different", "failed"
    std::string sha256; // of the bytes read back, lower-case hex; "" when nothing was read
    uint64_t bytes = 0; // read back
    std::string detail; // a line for a person (where it differed, why it failed)
    std::string source; // the source compared with, as a job names it (\??\D:\...)
    struct Track {
        int64_t startLba = 0;
        uint32_t blocks = 0;
    };
    std::vector<Track> tracks; // the data tracks read back
};

// How a completed job's disc was closed after it, for its burn record: what was asked and, when
// the close failed, why. kilnard reads the disc itself and judges by what it finds.
struct ClosingNote {
    std::string asked;   // "disc" (closed for good) or "session" (the disc stays appendable)
    std::string failure; // "" when the close succeeded
};

// The admission check a job started after, for its burn record.
struct AdmissionNote {
    bool fits = false;   // the source keeps up with the recorders
    bool forced = false; // started although it did not fit (or could not be measured)
    uint64_t demandBytesPerSecond = 0;
    uint64_t sourceBytesPerSecond = 0; // 0 when the source could not be measured
    std::string text;                  // the figures, for people
};

class Client;

// An open device object. Closing (or destroying) sends the close. A Device keeps its Client
// alive; once the connection has ended, closing sends nothing (the host has closed the handle
// with the connection).
class Device {
public:
    Device() = default;
    ~Device();
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    [[nodiscard]] bool isOpen() const { return client_ != nullptr; }
    const std::string& name() const { return name_; }
    uint32_t close();

    // A raw device-control request with buffered semantics. Throws Error, before sending,
    // when the input and readable memory, or the output and writable memory, exceed
    // wire::kMaxDataBytes. Several threads may send requests on one Device at once; close and
    // moves must not race them. Requesting `stop` cancels this request in the driver (as
    // CancelIoEx does); it then ends the driver's way, usually with STATUS_CANCELLED.
    ControlResult control(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                          std::span<const Memory> memory = {}, std::stop_token stop = {});

    // Typed requests of the driver's interface. Each returns the request's status.
    uint32_t queryParameters(RECORDER_PARAMETERS& parameters);
    uint32_t queryProperty(uint32_t property, RECORDER_PROPERTIES& properties);
    // The pass-through: `data` is read (dataOut) or filled (dataIn) through the request.
    ScsiResult scsi(std::span<const uint8_t> cdb, std::span<uint8_t> data, bool dataOut,
                    uint16_t timeoutSeconds = 30, uint8_t senseLength = 18);

    // The recording requests. The records go to the driver as they are.
    // The cache buffer pool: asks for `requested` buffers; `held` is what the pool then holds.
    uint32_t allocateCache(uint32_t requested, uint32_t& held);
    uint32_t deallocateCache();
    // Starts a recording job.
    uint32_t recordDisc(const RECORD_DISC_REQUEST& job);
    uint32_t recordDiscEx(const RECORD_DISC_EX_REQUEST& job);
    uint32_t recordDiscEx2(const RECORD_DISC_EX2_REQUEST& job);
    // The job's status record; with `abort`, also asks the running job to stop (the record
    // returned is still the one from before the request).
    uint32_t recordingStatus(RECORDING_STATUS& status, bool abort = false);
    // Cache drives: a record for a volume (letter) of the cache drive at `driveAddress`, this
    // device's binding to the record with `driveLetter`, and that record's lock. A lock held
    // elsewhere blocks only this call.
    uint32_t createCacheDrive(char driveLetter, uint16_t driveAddress);
    uint32_t initCacheLock(char driveLetter);
    // Waits while the lock is held elsewhere; `stop` cancels the wait (STATUS_CANCELLED).
    uint32_t lockCacheDrive(std::stop_token stop = {});
    uint32_t unlockCacheDrive();

private:
    friend class Client;
    Device(std::shared_ptr<Client> client, uint32_t handle, std::string name);
    std::shared_ptr<Client> client_;
    uint32_t handle_ = 0;
    std::string name_;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Connects to kilnard's socket; throws Error.
    static std::shared_ptr<Client> connect(const std::string& socketPath);
    // Talks over a connected SOCK_SEQPACKET socket (takes ownership).
    static std::shared_ptr<Client> adopt(int fd);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // DEVICE as a user writes it: \Device\VeVaveru0, VeVaveru0, 0, an interface link or a
    // target name. Returns the status; `device` is open on success.
    uint32_t open(const std::string& name, Device& device);
    // As open, throwing Error with the status's name on failure.
    Device open(const std::string& name);

    std::vector<DeviceInfo> devices();
    std::vector<InterfaceLink> interfaces(const KilnarInterfaceGuid& guid);
    std::vector<VolumeInfo> volumes();
    std::vector<EventEntry> events(uint64_t from = 0);
    // Calls `sink` (on this thread) with each entry from `from` on, as they come, until it
    // returns false or `stop` is requested; the host is then told to end the stream.
    void followEvents(uint64_t from, const std::function<bool(const EventEntry&)>& sink,
                      std::stop_token stop = {});
    // Trace lines from sequence `from`; `next` is set to the sequence after the last.
    std::vector<std::string> trace(uint64_t from, uint64_t& next);
    void followTrace(uint64_t from, const std::function<bool(const std::string&)>& sink,
                     std::stop_token stop = {});

    // Burn records (kilnard keeps one for every job that started). Each returns the status:
    // STATUS_ACCESS_DENIED for a record of a device the caller may not open,
    // STATUS_NOT_FOUND for an id the host does not hold. `message`, when given, gets the
    // host's reason for a refusal.
    // The records the caller may see, oldest first.
    uint32_t burns(std::vector<BurnSummary>& list);
    // A record as kilnard stores it (a JSON document).
    uint32_t burn(const std::string& id, std::string& document, std::string* message = nullptr);
    // The id of the record of the current or last job of a device (DEVICE as for open);
    // `id` is "" when the host holds none the caller may read. Right after a record-disc
    // request succeeds, this is the new job's record.
    uint32_t burnOf(const std::string& device, std::string& id, std::string* message = nullptr);
    // Adds a verify's result to a record; a later verify replaces it. Only the job's starter
    // (or an administrator) may, and one verify run (a process) only once.
    uint32_t noteVerify(const std::string& id, const VerifyNote& note,
                        std::string* message = nullptr);
    // Adds the admission check the job started after; only its starter (or an administrator)
    // may, and only once (STATUS_INVALID_DEVICE_STATE after that).
    uint32_t noteAdmission(const std::string& id, const AdmissionNote& note);
    // Adds how the disc was closed after the job; only its starter (or an administrator) may,
    // and only once. The record says COMPLETE only when the disc is as the close asked.
    uint32_t noteClosing(const std::string& id, const ClosingNote& note,
                         std::string* message = nullptr);

    // Administration (root or kilnard's own user; others get STATUS_ACCESS_DENIED). Each
    // returns the status and sets `message` to the host's text.
    uint32_t plug(const std::string& tomlFragment, std::string& message);
    uint32_t unplug(const std::string& target, std::string& message);
    // step: query-remove, cancel-remove, remove, surprise-remove, query-stop, cancel-stop,
    // stop, start.
    uint32_t pnp(const std::string& device, const std::string& step, std::string& message);
    uint32_t setFaults(const std::string& target, const std::vector<std::string>& rules,
                       std::string& message);
    uint32_t clearFaults(const std::string& target, std::string& message);
    // info and blank: `message` holds the host's JSON. An export goes through exportDisc.
    uint32_t disc(const std::string& target, const std::string& action, std::string& message);
    // Writes the disc as an ISO image, or as BIN (`image`) and its cue sheet (`cue`). Files
    // that cannot be written throw Error; a failed export removes what it wrote.
    uint32_t exportDisc(const std::string& target, bool bin, const std::string& imagePath,
                        const std::string& cuePath, std::string& message);
    // Binds every present device with the hardware ID to the service the INF (a path beneath
    // the host's root; relative: in its inf folder) installs, and starts them. `updated` is
    // how many; STATUS_NO_SUCH_DEVICE when no present device has the ID.
    uint32_t updateDriver(const std::string& hardwareId, const std::string& infPath,
                          uint32_t& updated, std::string& message);
    // The cache-drive locks this client takes or holds outlive it, as the driver's own do;
    // otherwise the host gives them back when the client goes.
    uint32_t keepCacheLocks(std::string& message);

private:
    friend class Device;
    struct State;
    // Only connect() and adopt() can make one, and always inside a shared_ptr.
    struct Key {
        explicit Key() = default;
    };

public:
    Client(Key, int fd);

private:
    std::unique_ptr<State> state_;
};

} // namespace kilnar
