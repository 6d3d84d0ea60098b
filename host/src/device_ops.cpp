// Devices as a client application uses them: open, device control, close, interface links
// and the device list.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstring>
#include <utility>

#include "burn_book.h"
#include "connection.h"
#include "control_observer.h"
#include "control_run.h"
#include "kilnar_host/host.h"
#include "region_address_space.h"
#include "request.h"
#include "shared_drive.h"

namespace kilnar_host::detail {
namespace {

namespace wire = kilnar::wire;

bool IsError(NTSTATUS status) {
    return (uint32_t(status) >> 30) == 3;
}

// The wire's bytes of a reply to a control request that the driver saw.
size_t ControlReplyBytes(uint32_t outputLength, const std::vector<wire::Region>& regions) {
    size_t bytes = wire::kHeaderBytes + 12 /* prefix without text */ + 8 + 4 + outputLength + 4;
    for (const auto& region : regions)
        if ((region.access & wire::kRegionWrite) != 0 && region.length != 0)
            bytes += 8 + 4 + 4 + region.length;
    return bytes;
}

// Regions as the wire allows them: known access bits, at least one for a region with bytes
// (memory the driver may neither read nor write would be kept for nothing, at any length),
// bytes exactly for the readable ones.
bool WellFormed(const std::vector<wire::Region>& regions) {
    for (const auto& region : regions) {
        if ((region.access & ~(wire::kRegionRead | wire::kRegionWrite)) != 0)
            return false;
        if (region.access == 0 && region.length != 0)
            return false;
        const bool readable = (region.access & wire::kRegionRead) != 0;
        if (readable ? region.bytes.size() != region.length : !region.bytes.empty())
            return false;
    }
    return true;
}

// Takes the request's reference to the handle and lets go of it before the reply: a close
// that waited for this request then happens first, as the client, who sees the reply, expects.
// So too the copies of the client's memory, which the room the request holds in the
// connection's limits stands for: that room goes back with the reply.
void Control(RequestContext& context, wire::ControlRequest& request,
             std::shared_ptr<nt::DeviceHandle> handle) {
    if (!handle)
        return (void)context.fail(STATUS_INVALID_HANDLE,
                                  "no open handle " + std::to_string(request.handle));
    Connection& connection = context.connection();
    if (const std::string refusal =
            DriveWideRefusal(request, handle->device(), context.token().get(), connection.openers(),
                             &connection.burns());
        !refusal.empty())
        return (void)context.fail(STATUS_ACCESS_DENIED, refusal);
    ControlOutcome outcome = RunControl(request, std::move(handle), &context.driverCancel(),
                                        &context.connection().observers(), context.token());
    request = {};
    if (!outcome.refusal.empty())
        return (void)context.fail(outcome.status, outcome.refusal);
    wire::Writer w;
    wire::WriteControlReply(w, outcome.reply);
    const NTSTATUS status = outcome.status;
    outcome = {};
    context.reply(status, w.data());
}

} // namespace

ControlOutcome RunControl(const wire::ControlRequest& request,
                          std::shared_ptr<nt::DeviceHandle> handle, nt::RequestCancel* cancel,
                          ControlObserver* observer,
                          const std::shared_ptr<const nt::AccessToken>& token) {
    ControlOutcome outcome;
    auto refuse = [&](NTSTATUS status, std::string why) {
        outcome.status = status;
        outcome.refusal = std::move(why);
        return outcome;
    };
    if (const std::string problem = RegionAddressSpace::Check(request.regions); !problem.empty())
        return refuse(STATUS_INVALID_PARAMETER, problem);
    if (ControlReplyBytes(request.outputLength, request.regions) > wire::kMaxMessageBytes)
        return refuse(STATUS_INVALID_PARAMETER,
                      "the output and writable memory do not fit in one reply");

    RegionAddressSpace memory(request.regions);
    const uint64_t input = request.input.empty()
                               ? 0
                               : memory.addWindow(request.input, request.input.size(), true, false);
    const uint64_t output =
        request.outputLength == 0 ? 0 : memory.addWindow({}, request.outputLength, false, true);
    std::unique_ptr<ControlObserver::Passage> passage;
    if (observer != nullptr)
        passage = observer->before(handle->device(), request.code, request.input, token);
    if (passage) {
        std::string why;
        if (const NTSTATUS refused = passage->refusal(why); !NT_SUCCESS(refused))
            return refuse(refused, std::move(why));
    }
    const auto identity = passage ? passage->identity() : nullptr;
    nt::DeviceHandle::Result result{};
    {
        nt::TokenScope scope(identity ? identity : token);
        nt::ClientScope client(UserMode, &memory);
        result = handle->control(request.code, reinterpret_cast<const void*>(input),
                                 ULONG(request.input.size()), reinterpret_cast<void*>(output),
                                 request.outputLength, cancel);
        handle.reset();
    }
    const auto returned =
        output == 0 || IsError(result.status)
            ? std::vector<uint8_t>()
            : memory.windowBytes(
                  output, size_t(std::min<uint64_t>(result.information, request.outputLength)));
    if (passage)
        passage->ended(result.status, returned);
    outcome.status = result.status;
    outcome.reply.information = result.information;
    outcome.reply.output = returned;
    outcome.reply.regions = memory.writableRegions();
    return outcome;
}

bool WellFormedControl(wire::Reader& reader, wire::ControlRequest& request) {
    return wire::ReadControlRequest(reader, request) && WellFormed(request.regions);
}

std::optional<Job> ParseOpen(wire::Reader& reader, Connection&) {
    std::string name;
    if (!reader.string(name))
        return std::nullopt;
    return Job([name](RequestContext& context) {
        Connection& connection = context.connection();
        // Every handle holds the host's memory until it closes: a client may keep only so many.
        auto room = connection.reserveHandle();
        if (!room)
            return (void)context.fail(
                STATUS_INSUFFICIENT_RESOURCES,
                "this connection has " +
                    std::to_string(connection.host().config().limits.handlesPerConnection) +
                    " handles open, the most the host allows one connection; close some first");
        // Given back with the reply: a failed open holds none after it, a handle counts in
        // the table by then.
        context.holdUntilAnswered(std::move(room));
        const std::string object = context.host().resolve(name);
        std::unique_ptr<nt::DeviceHandle> handle;
        NTSTATUS status = STATUS_SUCCESS;
        {
            const RegionAddressSpace noMemory;
            nt::ClientScope client(UserMode, &noMemory);
            status = nt::DeviceHandle::open(object, handle);
        }
        if (!NT_SUCCESS(status))
            return (void)context.fail(status, "cannot open " + name);
        // The handle counts as its user's open of the device for as long as it lives.
        const auto& token = context.token();
        auto opened =
            connection.openers().opened(handle->device(), token ? token->uid : uint32_t(geteuid()));
        std::shared_ptr<nt::DeviceHandle> shared(
            handle.release(), [opened = std::move(opened)](nt::DeviceHandle* gone) mutable {
                std::unique_ptr<nt::DeviceHandle>(gone).reset();
                opened.reset();
            });
        wire::Writer w;
        w.u32(connection.addHandle(std::move(shared)));
        context.reply(STATUS_SUCCESS, w.data());
    });
}

std::optional<Job> ParseControl(wire::Reader& reader, Connection& connection) {
    wire::ControlRequest request;
    if (!WellFormedControl(reader, request))
        return std::nullopt;
    // The host holds a copy of the client memory a request reaches while it runs, so a client
    // chooses how much memory the host spends: bounded per request and per connection.
    uint64_t regionBytes = 0;
    for (const auto& region : request.regions)
        regionBytes += region.length;
    const HostLimits& limits = connection.host().config().limits;
    std::string refusal;
    std::shared_ptr<void> reservation;
    if (regionBytes > limits.regionBytesPerRequest)
        refusal = "the request's memory regions hold " + std::to_string(regionBytes) +
                  " bytes; a request may reach at most " +
                  std::to_string(limits.regionBytesPerRequest);
    else if (!(reservation = connection.reserveRegionBytes(regionBytes)))
        refusal = "the requests in flight on this connection would reach more than " +
                  std::to_string(limits.regionBytesPerConnection) +
                  " bytes of memory regions; wait for some to end";
    if (!refusal.empty())
        return Job([refusal](RequestContext& context) {
            context.fail(STATUS_INSUFFICIENT_RESOURCES, refusal);
        });
    auto handle = connection.handle(request.handle);
    return Job(
        [request = std::move(request), handle, reservation](RequestContext& context) mutable {
            context.holdUntilAnswered(std::exchange(reservation, nullptr));
            Control(context, request, std::exchange(handle, nullptr));
        });
}

std::optional<Job> ParseClose(wire::Reader& reader, Connection& connection) {
    uint32_t number = 0;
    if (!reader.u32(number))
        return std::nullopt;
    // Out of the table at once: a control sent before the close still holds the handle, one
    // sent after finds none.
    auto taken = connection.takeHandle(number);
    return Job([number, taken](RequestContext& context) mutable {
        const auto handle = std::exchange(taken, nullptr);
        if (!handle)
            return (void)context.fail(STATUS_INVALID_HANDLE,
                                      "no open handle " + std::to_string(number));
        // Nobody else can take a reference now. When a request still uses the handle, the
        // device closes as that request lets go.
        NTSTATUS status = STATUS_SUCCESS;
        if (handle.use_count() == 1) {
            const RegionAddressSpace noMemory;
            nt::ClientScope client(UserMode, &noMemory);
            status = handle->close();
        }
        context.reply(status);
    });
}

std::optional<Job> ParseInterfaces(wire::Reader& reader, Connection&) {
    GUID guid{};
    if (!reader.u32(guid.Data1) || !reader.u16(guid.Data2) || !reader.u16(guid.Data3) ||
        !reader.raw(guid.Data4, sizeof(guid.Data4)))
        return std::nullopt;
    return Job([guid](RequestContext& context) {
        const auto links = nt::System::current().interfaces(&guid);
        wire::Writer w;
        w.u32(uint32_t(links.size()));
        for (const auto& link : links)
            w.string(link.link).u8(link.enabled ? 1 : 0);
        context.reply(STATUS_SUCCESS, w.data());
    });
}

std::optional<Job> ParseDevices(wire::Reader&, Connection&) {
    return Job([](RequestContext& context) {
        auto list = nlohmann::json::array();
        for (const auto& view : context.host().deviceViews()) {
            list.push_back({
                {"number", view.number ? nlohmann::json(*view.number) : nlohmann::json()},
                {"name", view.name},
                {"kind", view.kind},
                {"state", view.state},
                {"link", view.link},
                {"hardwareIds", view.hardwareIds},
                {"vendor", view.vendor},
                {"product", view.product},
                {"revision", view.revision},
                {"target", view.target},
                {"targetKind", view.targetKind},
                {"startStatus", view.startStatus},
                {"error", view.error},
                {"timeScale", view.timeScale},
                {"realTimePriorities", view.realTimePriorities},
                {"realTimeNote", view.realTimeNote},
            });
        }
        wire::Writer w;
        w.string(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        context.reply(STATUS_SUCCESS, w.data());
    });
}

// The drive letters of file object names (\??\X:\...) and the host directory behind each, so
// a client on this machine can name its files as the driver will open them.
std::optional<Job> ParseVolumes(wire::Reader&, Connection&) {
    return Job([](RequestContext& context) {
        const auto volumes = context.host().system().volumes();
        wire::Writer w;
        w.u32(uint32_t(volumes.size()));
        for (const auto& [letter, path] : volumes)
            w.u8(uint8_t(letter)).string(path.string());
        context.reply(STATUS_SUCCESS, w.data());
    });
}

} // namespace kilnar_host::detail
