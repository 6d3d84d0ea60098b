// Administration over the wire: plug, unplug, plug-and-play steps, fault rules and driver
// updates. The
// connection checks the caller is an administrator before any of these runs.
#include "connection.h"
#include "kilnar_host/host.h"
#include "request.h"

namespace kilnar_host::detail {
namespace {

namespace wire = kilnar::wire;

// The host's answer: its text as the reply's string on success, as the error text otherwise.
void Answer(RequestContext& context, const Host::AdminResult& result) {
    if (!NT_SUCCESS(result.status))
        return (void)context.fail(result.status, result.message);
    wire::Writer w;
    w.string(result.message);
    context.reply(result.status, w.data());
}

} // namespace

std::optional<Job> ParsePlug(wire::Reader& reader, Connection&) {
    std::string fragment;
    if (!reader.string(fragment))
        return std::nullopt;
    return Job(
        [fragment](RequestContext& context) { Answer(context, context.host().plug(fragment)); });
}

std::optional<Job> ParseUnplug(wire::Reader& reader, Connection&) {
    std::string target;
    if (!reader.string(target))
        return std::nullopt;
    return Job(
        [target](RequestContext& context) { Answer(context, context.host().unplug(target)); });
}

std::optional<Job> ParsePnpStep(wire::Reader& reader, Connection&) {
    std::string device, step;
    if (!reader.string(device) || !reader.string(step))
        return std::nullopt;
    return Job([device, step](RequestContext& context) {
        Answer(context, context.host().pnpStep(device, step));
    });
}

std::optional<Job> ParseFault(wire::Reader& reader, Connection&) {
    std::string target;
    uint8_t clear = 0;
    uint32_t count = 0;
    if (!reader.string(target) || !reader.u8(clear) || clear > 1 || !reader.u32(count))
        return std::nullopt;
    std::vector<std::string> rules;
    // Each rule takes at least its length word: a count beyond the message is malformed.
    for (uint32_t i = 0; i < count && reader.ok(); i++)
        if (!reader.string(rules.emplace_back()))
            return std::nullopt;
    return Job([target, clear, rules](RequestContext& context) {
        if (clear != 0) {
            if (!rules.empty())
                return (void)context.fail(STATUS_INVALID_PARAMETER,
                                          "clearing the fault rules takes no rules");
            return Answer(context, context.host().clearFaults(target));
        }
        std::vector<targets::FaultRule> parsed;
        for (const auto& rule : rules) {
            try {
                parsed.push_back(ParseFaultRule(rule));
            } catch (const ConfigError& error) {
                return (void)context.fail(STATUS_INVALID_PARAMETER, error.what());
            }
        }
        Answer(context, context.host().setFaults(target, std::move(parsed)));
    });
}

std::optional<Job> ParseUpdateDriver(wire::Reader& reader, Connection&) {
    std::string hardwareId, infPath;
    if (!reader.string(hardwareId) || !reader.string(infPath))
        return std::nullopt;
    return Job([hardwareId, infPath](RequestContext& context) {
        const Host::AdminResult result = context.host().updateDriver(hardwareId, infPath);
        if (!NT_SUCCESS(result.status))
            return (void)context.fail(result.status, result.message);
        wire::Writer w;
        w.u32(result.count).u8(0).string(result.message); // no reboot: devices start at once
        context.reply(result.status, w.data());
    });
}

// An administrator's explicit wish that the connection's cache-drive locks outlive it.
std::optional<Job> ParseKeepCacheLocks(wire::Reader&, Connection&) {
    return Job([](RequestContext& context) {
        context.connection().keepCacheLocks();
        Answer(context, {STATUS_SUCCESS, "the cache-drive locks of this connection outlive it"});
    });
}

} // namespace kilnar_host::detail
