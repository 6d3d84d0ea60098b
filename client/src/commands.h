// The CLI's commands, each on a kilnar::Client. Each prints for people, or JSON with `json`,
// and returns the exit code: 0 when everything it did succeeded, 1 when a request failed, 2
// for a usage error. A lost connection reaches main as kilnar::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "job_records.h"
#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// A job stopped by Ctrl-C (or SIGTERM): main makes it 128 + the signal, as a shell does.
inline constexpr int kExitInterrupted = 130;

int DevicesCommand(kilnar::Client& client, bool json);
// The host's sentence when it runs its recorders' writers without real-time priorities (why,
// and what that risks), "" when it runs them with: `devices` and `top` show it first.
[[nodiscard]] std::string RealTimeNoteOf(const std::vector<kilnar::DeviceInfo>& devices);

struct IoctlArgs {
    std::string device;
    std::string code;
    std::string inputHex;
    uint32_t outputLength = 0;
    bool json = false;
};
int IoctlCommand(kilnar::Client& client, const IoctlArgs& args);

struct ScsiArgs {
    std::string device;
    std::string cdbHex;
    uint32_t readLength = 0;
    std::string writeFile;
    uint16_t timeoutSeconds = 30;
    uint8_t senseLength = 18;
    bool json = false;
};
int ScsiCommand(kilnar::Client& client, const ScsiArgs& args);

// With `msinfo`, only "last_session_start,next_writable_address" for mkisofs -C.
int InfoCommand(kilnar::Client& client, const std::string& device, bool json, bool msinfo = false);

// With `follow`, runs until `stop` is requested (Ctrl-C).
int EventsCommand(kilnar::Client& client, bool json, bool follow, std::stop_token stop = {});
int TraceCommand(kilnar::Client& client, bool follow, std::stop_token stop = {});

// Administration.
int PnpCommand(kilnar::Client& client, const std::string& device, const std::string& step);
int PlugCommand(kilnar::Client& client, const std::string& fragmentFile);
int UnplugCommand(kilnar::Client& client, const std::string& target);
int FaultCommand(kilnar::Client& client, const std::string& target,
                 const std::vector<std::string>& rules, bool clear);

struct DiscArgs {
    std::string target;
    std::string action; // info, blank, export
    std::string iso;
    std::string bin;
    std::string cue;
    bool json = false;
};
int DiscCommand(kilnar::Client& client, const DiscArgs& args);

// The recording requests. `cache DEVICE alloc N` (held count printed) or `free`.
int CacheCommand(kilnar::Client& client, const std::string& device, const std::string& action,
                 std::optional<uint32_t> count);
// The status record, every field by name; with `watch`, again every second while the job is
// in process, until `stop` is requested (Ctrl-C).
int StatusCommand(kilnar::Client& client, const std::string& device, bool json, bool watch,
                  std::stop_token stop = {});
// Asks the running job to stop; prints the state it was in.
int AbortCommand(kilnar::Client& client, const std::string& device);

// Cache drives. action: create (letter and address), bind (letter), lock, unlock.
struct CacheDriveArgs {
    std::string action;
    std::string device;
    std::string letter;
    uint16_t address = 0;
    bool keep = false; // lock: the lock outlives the command (administrators only)
};
// `lock` holds the lock until `stop` (Ctrl-C), as the host gives a lock back when its client
// goes; with `keep` it leaves it held.
int CacheDriveCommand(kilnar::Client& client, const CacheDriveArgs& args, std::stop_token stop);

// `kilnar record`: allocates the cache buffers, starts the job, follows its status to the end
// (a first `stop` asks the job to abort), frees the buffers and closes what it recorded (the
// session, or with `multiSession` leaving the disc appendable). On an appendable disc the job
// starts at the drive's next writable address, as a new session. 0 only on RECSTAT_COMPLETE
// with the disc closed as asked.
struct RecordArgs {
    std::string device;
    std::string source;
    std::string tracksFile;
    JobOptions job;
    PregapOptions pregap;
    uint32_t buffers = 60;
    bool noWait = false;
    bool json = false;
    bool multiSession = false; // leave the disc appendable instead of closing it
    // A test write: the drive goes through the recording and the disc stays blank (media with
    // a test write only).
    bool dummy = false;
    bool eject = false;    // open the tray once the disc is closed
    bool overburn = false; // record although the image does not fit on the disc
    std::string size;      // a stream's size (SOURCE - or a FIFO); "": read to its end
    std::string speed;     // "8x" or kB/s; empty: as the drive is
    // The cache drive the source lies on: the job reads through its lock (the disc request),
    // after the admission check, which `force` overrides.
    std::string cacheDrive;
    bool force = false;
    // Where a staged copy of tracks the driver cannot read as they lie goes; empty: beside
    // the source.
    std::string stageDir;
};
int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop = {});

// `kilnar close DEVICE`: closes what a job left open (its track, the session; the disc unless
// `multiSession`), so that what was written reads back. 0 when the drive then reports the disc
// as asked.
int CloseCommand(kilnar::Client& client, const std::string& device, bool multiSession,
                 double timeScale);

// `kilnar verify`: reads the recorded blocks back and compares them with the source.
struct VerifyArgs {
    std::string device;
    std::string source;
    std::string tracksFile;
    PregapOptions pregap;
    std::string burn; // the burn record the result goes to; "": the job's that recorded it
    std::optional<uint32_t> session; // read the tracks of this session of the disc
    std::optional<uint32_t> track;   // read from this track of the disc on
};
int VerifyCommand(kilnar::Client& client, const VerifyArgs& args);

// `kilnar burns`: the burn records kilnard keeps; with an id, that one record.
int BurnsCommand(kilnar::Client& client, const std::string& id, bool json);

// `kilnar tower`: one image onto several recorders at once, each its own job (on the disc
// request through the cache drive's lock when `cacheDrive` names the drive the image lies
// on), with a live view; the admission check first. A stop aborts every job. 0 only when
// every disc completed, closed (and verified when asked).
struct TowerArgs {
    std::string source;
    std::vector<std::string> recorders;
    bool all = false;
    bool verify = false;
    std::string speed;
    bool json = false;
    bool force = false;    // start although the admission check refuses
    bool overburn = false; // record although the image does not fit on a disc
    std::string cacheDrive;
    uint32_t buffers = 60;
    bool unbuffered = false; // read the image past the page cache
};
int TowerCommand(kilnar::Client& client, const TowerArgs& args, std::stop_token stop = {});

// `kilnar top`: the live view of every job on the host's recorders this user may open, until
// `q` or `stop`.
int TopCommand(kilnar::Client& client, std::stop_token stop = {});

// Boots its own host on a temporary root and shows that the system works.
int DemoCommand();

// The registry of a system root as .reg text: `query` prints the key's values and the keys
// beneath it, `export` the key and everything beneath it (default: HKEY_LOCAL_MACHINE).
struct RegArgs {
    std::string root = "/var/lib/kilnar";
    std::string action; // query or export
    std::string key;
};
int RegCommand(const RegArgs& args);

// Prints "kilnar: WHAT: 0xC0000022 (STATUS_ACCESS_DENIED): MESSAGE" to stderr.
void ReportFailure(const std::string& what, uint32_t status, const std::string& message = "");

} // namespace kilnar_cli
