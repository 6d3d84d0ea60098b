// `kilnar info`: the parameters request and the unit's plug-and-play properties.
#include <iostream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "device_lookup.h"
#include "hex.h"
#include "nt/ntddk.h"

namespace kilnar_cli {
namespace {

// Property values are UTF-16 strings, several of them NUL-separated for ID lists.
std::vector<std::string> Utf16Strings(const uint8_t* bytes, size_t length) {
    std::vector<std::string> strings;
    std::u16string current;
    for (size_t at = 0; at + 1 < length; at += 2) {
        const char16_t c = char16_t(bytes[at] | bytes[at + 1] << 8);
        if (c == 0) {
            if (current.empty())
                break;
            std::string text;
            for (char16_t u : current)
                text += u < 0x80 ? char(u) : '?';
            strings.push_back(std::move(text));
            current.clear();
        } else {
            current += c;
        }
    }
    return strings;
}

struct PropertyQuery {
    const char* key;
    uint32_t property;
};
constexpr PropertyQuery kProperties[] = {
    {"hardware_id", DevicePropertyHardwareID},
    {"friendly_name", DevicePropertyFriendlyName},
    {"location", DevicePropertyLocationInformation},
};

} // namespace

int InfoCommand(kilnar::Client& client, const std::string& name, bool json) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    bool allGood = true;
    nlohmann::json out;
    const auto listed = FindDevice(client.devices(), name);
    out["device"] = listed && !listed->name.empty() ? listed->name : name;

    RECORDER_PARAMETERS parameters{};
    const uint32_t status = device.queryParameters(parameters);
    if (kilnar::Succeeded(status)) {
        out["parameters"] = {{"port", parameters.PortNumber},
                             {"path", parameters.PathId},
                             {"target", parameters.TargetId},
                             {"lun", parameters.Lun},
                             {"alignment", parameters.AlignmentRequirement},
                             {"max_transfer", parameters.MaximumTransferLength},
                             {"max_pages", parameters.MaximumPhysicalPages}};
    } else {
        allGood = false;
        out["parameters"] = {{"status", Hex32(status)}};
    }

    for (const auto& query : kProperties) {
        auto record = std::make_unique<RECORDER_PROPERTIES>();
        const uint32_t answer = device.queryProperty(query.property, *record);
        if (kilnar::Succeeded(answer)) {
            out["properties"][query.key] =
                Utf16Strings(record->propertyData, std::min<size_t>(record->propertyLength,
                                                                    sizeof(record->propertyData)));
        } else {
            allGood = false;
            out["properties"][query.key] = {{"status", Hex32(answer)}};
        }
    }
    (void)device.close();

    if (json) {
        std::cout << out.dump(2) << "\n";
        return allGood ? kExitOk : kExitFailed;
    }
    std::cout << out["device"].get<std::string>() << "\n";
    const auto& p = out["parameters"];
    if (p.contains("status")) {
        std::cout << "  parameters: failed, status " << p["status"].get<std::string>() << "\n";
    } else {
        std::cout << "  address " << p["port"] << "." << p["path"] << "." << p["target"] << "."
                  << p["lun"] << "\n";
        std::cout << "  alignment " << p["alignment"] << ", max transfer " << p["max_transfer"]
                  << " bytes, max pages " << p["max_pages"] << "\n";
    }
    for (const auto& query : kProperties) {
        const auto& value = out["properties"][query.key];
        std::cout << "  " << query.key << ":";
        if (value.is_object())
            std::cout << " failed, status " << value["status"].get<std::string>();
        else
            for (const auto& s : value)
                std::cout << " " << s.get<std::string>();
        std::cout << "\n";
    }
    return allGood ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
