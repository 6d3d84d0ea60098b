// The wire format between kilnard and its clients. One message is one SOCK_SEQPACKET packet:
// a 16-byte header, then the operation's fields in order, little-endian. Strings and byte
// strings carry a 32-bit length first. Every reply starts with a status (an NTSTATUS), flags
// and an error text (empty on success); streams (a followed trace or event log, a disc export)
// send replies with kReplyMore until the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar::wire {

inline constexpr uint32_t kMagic = 0x524E4C4B; // "KLNR"
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 16;
// Below the default socket buffer of a Linux host, so one packet always fits.
inline constexpr size_t kMaxMessageBytes = 192 * 1024;
// Bytes of a pass-through or control buffer that one message can carry, with room for fields.
inline constexpr size_t kMaxDataBytes = 160 * 1024;
// Requests a connection may have in flight; more are refused, not queued.
inline constexpr uint32_t kMaxInFlight = 64;

enum class Op : uint16_t {
    // Devices, as a client application uses them.
    Open = 1,       // string name            -> u32 handle
    Control = 2,    // see ControlRequest     -> see ControlReply
    Close = 3,      // u32 handle             -> (nothing)
    Interfaces = 4, // 16-byte GUID           -> u32 n, n x (string link, u8 enabled)
    Devices = 5,    // (nothing)              -> string JSON array of device views
    Events = 6,     // u64 from, u8 follow    -> stream: string JSON array of events
    Trace = 7,      // u64 from, u8 follow    -> stream: u64 next, u32 n, n x string line
    Cancel = 8,     // u32 request id; no reply of its own: a stream ends, a request that
                    // waits in the driver is cancelled there and answers (STATUS_CANCELLED)
    Volumes = 9,    // (nothing)              -> u32 n, n x (u8 letter, string path)
    // Burn records: kilnard's own record of every recording job, shown to the users of the
    // job's device and to administrators.
    // [string id to list after] -> string JSON array of record summaries, string id to ask
    // after for the next page ("" after the last)
    Burns = 10,
    Burn = 11,       // string id              -> string JSON record as stored
    BurnOf = 12,     // string device          -> string id of its current or last job ("")
    BurnVerify = 13, // string id, string JSON verify note -> (nothing)
    // string id, string JSON admission note -> (nothing); from the job's starter, once
    BurnAdmission = 14,
    // string id, string JSON closing note -> (nothing); from the job's starter, once
    BurnClosing = 15,
    // Administration: root or the host's own user.
    Plug = 20,         // string TOML fragment ([[device]] tables) -> string message
    Unplug = 21,       // string target name                      -> string message
    PnpStep = 22,      // string device, string step              -> string message
    Fault = 23,        // string target, u8 clear, u32 n, n x string rule -> string message
    Disc = 24,         // string target, string action (info, blank, export-iso, export-bin)
                       // -> info/blank: string JSON; export: stream of (u8 part, bytes chunk),
                       //    part 0 the image, part 1 the cue sheet
    UpdateDriver = 25, // string hardware ID, string INF path beneath the host's root
                       // -> u32 devices bound, u8 reboot needed, string message
    // (nothing) -> string message: the cache-drive locks this connection takes or holds outlive
    // it, as the driver's own locks do; without it the host gives them back when it ends.
    KeepCacheLocks = 26,
};
inline constexpr uint16_t kReplyBit = 0x8000;
// Requests never use id 0: a reply with it (op 0) speaks of the connection itself. The host
// sends one when it refuses a connection (too many), with the reason as its error text, and
// closes the connection after it.
inline constexpr uint32_t kConnectionId = 0;
inline constexpr uint32_t kReplyMore = 1; // flags: more replies to this request follow

struct Header {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    uint16_t op = 0;     // an Op, with kReplyBit on replies
    uint32_t id = 0;     // chosen by the client, echoed in every reply
    uint32_t length = 0; // bytes after the header
};

// Client memory a control request may reach (the pass-through's data buffer): the address as
// the driver will see it, and for regions the driver reads, the bytes.
enum RegionAccess : uint8_t { kRegionRead = 1, kRegionWrite = 2 };
struct Region {
    uint64_t address = 0;
    uint32_t length = 0;
    uint8_t access = 0;         // kRegionRead | kRegionWrite; a request's regions have one
    std::vector<uint8_t> bytes; // length bytes when readable, else empty
};

struct ControlRequest {
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    std::vector<uint8_t> input;
    std::vector<Region> regions;
};
struct ControlReply {
    uint64_t information = 0;
    std::vector<uint8_t> output;
    std::vector<Region> regions; // writable regions, with the bytes after the request
};

// Appends fields.
class Writer {
public:
    Writer& u8(uint8_t v);
    Writer& u16(uint16_t v);
    Writer& u32(uint32_t v);
    Writer& u64(uint64_t v);
    Writer& bytes(std::span<const uint8_t> v);
    Writer& string(std::string_view v);
    Writer& raw(std::span<const uint8_t> v); // no length
    [[nodiscard]] const std::vector<uint8_t>& data() const { return data_; }
    [[nodiscard]] std::vector<uint8_t> take() { return std::move(data_); }

private:
    std::vector<uint8_t> data_;
};

// Reads fields; the first read past the end fails this and every later read.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    // Fails for a length above `max`.
    bool bytes(std::vector<uint8_t>& v, size_t max = kMaxMessageBytes);
    bool string(std::string& v, size_t max = kMaxMessageBytes);
    bool raw(uint8_t* v, size_t length);
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] bool atEnd() const { return ok_ && offset_ == data_.size(); }

private:
    bool take(size_t length, const uint8_t*& at);
    std::span<const uint8_t> data_;
    size_t offset_ = 0;
    bool ok_ = true;
};

// A whole message: header and body.
[[nodiscard]] std::vector<uint8_t> Frame(uint16_t op, uint32_t id, std::span<const uint8_t> body);
// Checks magic, version and length against the packet; nullopt for a malformed header.
[[nodiscard]] std::optional<Header> ParseHeader(std::span<const uint8_t> packet);

// Reply bodies start with this.
struct ReplyPrefix {
    uint32_t status = 0;
    uint32_t flags = 0;
    std::string error;
};
void WriteReplyPrefix(Writer& w, const ReplyPrefix& prefix);
bool ReadReplyPrefix(Reader& r, ReplyPrefix& prefix);

void WriteControlRequest(Writer& w, const ControlRequest& request);
bool ReadControlRequest(Reader& r, ControlRequest& request);
void WriteControlReply(Writer& w, const ControlReply& reply);
bool ReadControlReply(Reader& r, ControlReply& reply);

} // namespace kilnar::wire
