// One request of a connection while it runs on the thread that read it: what it was asked, for
// whom, and the way back to the client. Handlers of each operation are parsed by the connection's
// reader (so a malformed message closes the connection before anything runs) into a Job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kilnar/protocol.h"
#include "nt/system.h"

namespace kilnar_host {
class Host;
}

namespace kilnar_host::detail {

class Connection;

class RequestContext {
public:
    // `answering` runs once, just before the request's last reply goes out: from then on the
    // request no longer counts as in flight, as the client sees it. `staying` runs should the
    // request's thread stay to send the replies of a client that has no room for them (from
    // then on it waits for the client, not for work).
    RequestContext(Connection& connection, uint16_t op, uint32_t id,
                   const std::atomic<bool>& cancelled, nt::RequestCancel& driverCancel,
                   std::function<void()> answering, std::function<void()> staying)
        : connection_(connection), op_(op), id_(id), cancelled_(cancelled),
          driverCancel_(driverCancel), answering_(std::move(answering)),
          staying_(std::move(staying)) {}

    [[nodiscard]] Host& host() const;
    [[nodiscard]] Connection& connection() const { return connection_; }
    [[nodiscard]] const std::shared_ptr<const nt::AccessToken>& token() const;
    // The client cancelled the request, or the connection is ending.
    [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // For the request's one device request: the client's cancel reaches it in the driver.
    [[nodiscard]] nt::RequestCancel& driverCancel() const { return driverCancel_; }

    // One reply: the prefix, then `fields`. False when it could not be sent (the client is
    // gone), which ends a stream. A reply with `more` to come waits while the client is behind
    // in reading.
    bool reply(NTSTATUS status, std::span<const uint8_t> fields = {}, bool more = false,
               std::string_view error = {});
    // A refusal: the status and a text, no fields.
    bool fail(NTSTATUS status, std::string_view error) { return reply(status, {}, false, error); }

    // Room the request holds in the connection's limits (a handle's, memory regions' bytes):
    // given back just before its last reply, so that the client's next request, sent on that
    // reply, finds it free.
    void holdUntilAnswered(std::shared_ptr<void> room) { held_.push_back(std::move(room)); }

private:
    Connection& connection_;
    uint16_t op_;
    uint32_t id_;
    const std::atomic<bool>& cancelled_;
    nt::RequestCancel& driverCancel_;
    std::function<void()> answering_;
    std::function<void()> staying_;
    std::vector<std::shared_ptr<void>> held_;
};

using Job = std::function<void(RequestContext&)>;

// An operation's body read into a job; nullopt when a field is malformed. The caller checks
// that nothing follows the fields. Parsing runs in the connection's reader, in the order the
// messages came, so what it does to the handle table (a control takes its handle, a close
// removes it) follows that order whatever order the requests' threads then run in.
using ParseOp = std::optional<Job> (*)(kilnar::wire::Reader& reader, Connection& connection);

struct OpEntry {
    kilnar::wire::Op op;
    const char* name;
    bool admin; // root or the host's own user only
    ParseOp parse;
};

// The operation's entry, or null for an op the server does not know.
[[nodiscard]] const OpEntry* FindOp(uint16_t op);

// Parsers of each family (device_ops.cpp, log_ops.cpp, admin_ops.cpp, disc_ops.cpp).
std::optional<Job> ParseOpen(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseControl(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseClose(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseInterfaces(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseDevices(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseVolumes(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseEvents(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseTrace(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParsePlug(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseUnplug(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParsePnpStep(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseFault(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseDisc(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseUpdateDriver(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseKeepCacheLocks(kilnar::wire::Reader& reader, Connection& connection);
// Burn records (burn_ops.cpp).
std::optional<Job> ParseBurns(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseBurn(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseBurnOf(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseBurnVerify(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseBurnAdmission(kilnar::wire::Reader& reader, Connection& connection);
std::optional<Job> ParseBurnClosing(kilnar::wire::Reader& reader, Connection& connection);

// Replies carry at most this much error text (the client reads no more).
inline constexpr size_t kMaxErrorText = 4096;

} // namespace kilnar_host::detail
