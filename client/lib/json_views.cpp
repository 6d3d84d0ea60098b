/*
 * Turns the host's JSON lists of devices, events and burn records into the library's records. Each
 * parser first has its text checked to be a JSON array, then a fill function copies the known keys
 * of one object into one record, keeping the host's order. Unknown keys are ignored and missing or
 * null ones leave the record's defaults, while bad JSON, an entry that is no object or a value of
 * the wrong type fails the whole list with Error.
 */
#include "json_views.h"

#include <nlohmann/json.hpp>

namespace kilnar::detail {
namespace {

using nlohmann::json;

// With exceptions turned off, a syntax error comes back as a discarded value instead of a throw,
// so broken text and valid JSON of another shape, such as {}, end in the same Error.
json ParseArray(std::string_view text, const char* what) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        throw Error(std::string("the host's ") + what + " list is not a JSON array");
    return parsed;
}

// A field the host may leave out takes its default; one of the wrong type is an error.
template <typename T>
void Take(const json& object, const char* key, T& field) {
    const auto it = object.find(key);
    if (it != object.end() && !it->is_null())
        it->get_to(field);
}

// The list is returned whole or not at all: one bad entry drops the records already filled. Type
// errors raised inside `fill` are turned into Error here, so callers need not know the JSON
// library.
template <typename T>
std::vector<T> EachElement(const json& list, const char* what, void (*fill)(const json&, T&)) {
    std::vector<T> out;
    try {
        for (const json& element : list) {
            if (!element.is_object())
                throw Error(std::string("an entry of the host's ") + what +
                            " list is not a JSON object");
            // The record is appended with its defaults first and filled in place, which is why a
            // skipped key needs no handling.
            fill(element, out.emplace_back());
        }
    } catch (const json::exception& error) {
        throw Error(std::string("the host's ") + what + " list is malformed: " + error.what());
    }
    return out;
}

void FillDevice(const json& object, DeviceInfo& device) {
    // Read as a plain unsigned and then assigned, where Take would fill the field directly; absent
    // and null are still skipped alike.
    if (const auto it = object.find("number"); it != object.end() && !it->is_null())
        device.number = it->get<unsigned>();
    Take(object, "name", device.name);
    Take(object, "kind", device.kind);
    Take(object, "state", device.state);
    Take(object, "link", device.link);
    Take(object, "hardwareIds", device.hardwareIds);
    Take(object, "vendor", device.vendor);
    Take(object, "product", device.product);
    Take(object, "revision", device.revision);
    Take(object, "target", device.target);
    Take(object, "targetKind", device.targetKind);
    Take(object, "startStatus", device.startStatus);
    Take(object, "error", device.error);
    Take(object, "timeScale", device.timeScale);
    Take(object, "realTimePriorities", device.realTimePriorities);
    Take(object, "realTimeNote", device.realTimeNote);
}

void FillEvent(const json& object, EventEntry& event) {
    Take(object, "sequence", event.sequence);
    Take(object, "time", event.time);
    Take(object, "source", event.source);
    Take(object, "device", event.device);
    Take(object, "code", event.code);
    Take(object, "severity", event.severity);
    Take(object, "text", event.text);
    Take(object, "dump", event.dump);
}

void FillBurn(const json& object, BurnSummary& burn) {
    Take(object, "id", burn.id);
    Take(object, "device", burn.device);
    Take(object, "target", burn.target);
    Take(object, "source", burn.source);
    Take(object, "outcome", burn.outcome);
    Take(object, "started", burn.started);
    Take(object, "ended", burn.ended);
    Take(object, "verify", burn.verify);
}

} // namespace

std::vector<BurnSummary> ParseBurns(std::string_view text) {
    return EachElement<BurnSummary>(ParseArray(text, "burn record"), "burn record", FillBurn);
}

std::vector<DeviceInfo> ParseDevices(std::string_view text) {
    return EachElement<DeviceInfo>(ParseArray(text, "device"), "device", FillDevice);
}

std::vector<EventEntry> ParseEvents(std::string_view text) {
    return EachElement<EventEntry>(ParseArray(text, "event"), "event", FillEvent);
}

} // namespace kilnar::detail
