// `kilnar info`: the parameters request, the unit's plug-and-play properties, and the disc in
// the drive: its status, sessions and tracks, and the write speeds the drive offers for it.
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "device_lookup.h"
#include "disc_growth.h"
#include "drive_queries.h"
#include "hex.h"
#include "nt/ntddk.h"

namespace kilnar_cli {
namespace {

// Property values are UTF-16 strings, several of them NUL-separated for ID lists.
std::vector<std::string> Utf16Strings(const uint8_t* bytes, size_t length) {
    std::vector<std::string> strings;
    std::u16string current;
    // The bound needs both bytes of a unit, so an odd last byte is ignored.
    for (size_t at = 0; at + 1 < length; at += 2) {
        // Units are little-endian: the bytes 41 00 make 'A'.
        const char16_t c = char16_t(bytes[at] | bytes[at + 1] << 8);
        if (c == 0) {
            // An empty string ends the list, so "A", NUL, "B", NUL, NUL gives A and B and whatever
            // follows is not read.
            if (current.empty())
                break;
            std::string text;
            // Each unit outside ASCII becomes one '?', so a character stored as a surrogate pair
            // shows as two.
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

// One property to ask for: `key` serves both as the JSON name and as the label in the text output.
struct PropertyQuery {
    const char* key;
    uint32_t property;
};
constexpr PropertyQuery kProperties[] = {
    {"hardware_id", DevicePropertyHardwareID},
    {"friendly_name", DevicePropertyFriendlyName},
    {"location", DevicePropertyLocationInformation},
};

// The disc part: a drive without a disc (or a device that is no recorder) says so, which is no
// failure of the command.
nlohmann::json DiscJson(kilnar::Device& device) {
    std::string failure;
    const auto profile = CurrentProfile(device);
    const auto state = ReadDiscState(device, failure);
    if (!state)
        return {{"unavailable", failure}};
    nlohmann::json disc = {{"medium", ProfileName(profile.value_or(0))},
                           {"status", DiscStatusName(state->status)},
                           {"sessions", state->sessions}};
    if (state->nextWritable)
        disc["nextWritable"] = *state->nextWritable;
    auto tracks = nlohmann::json::array();
    for (const auto& t : state->tracks)
        tracks.push_back({{"number", t.number},
                          {"session", t.session},
                          {"start", t.start},
                          {"blocks", t.size},
                          {"open", t.open}});
    disc["tracks"] = tracks;
    if (const auto free = ReadFreeSpace(device, profile, *state)) {
        disc["freeBlocks"] = free->blocks;
        disc["freeBytes"] = free->blocks * 2048;
        disc["freeFrom"] = free->from;
        if (free->inUse)
            disc["fileSystemBlocks"] = *free->inUse;
    }
    std::string noGrowth;
    if (const auto growth = ReadGrowthPoint(device, profile, *state, noGrowth))
        disc["msinfo"] = {{"lastSessionStart", growth->lastSessionStart},
                          {"nextWritable", growth->nextWritable}};
    if (profile) {
        const WriteSpeeds speeds = ReadWriteSpeeds(device, *profile);
        disc["writeSpeeds"] = speeds.offered;
        if (speeds.current)
            disc["writeSpeed"] = *speeds.current;
        disc["speed1x"] = SpeedOf1x(*profile);
    }
    return disc;
}

std::string Factor(uint32_t kilobytes, double oneX) {
    // Whole kB/s rarely divide evenly by 176.4, so the factor is rounded to a tenth: 1411 kB/s is
    // 7.9989x and prints as 8x. {:g} drops a trailing zero.
    const double factor = double(kilobytes) / oneX;
    return fmt::format("{} kB/s ({:g}x)", kilobytes, std::round(factor * 10) / 10);
}

void PrintDisc(const nlohmann::json& disc) {
    if (disc.contains("unavailable")) {
        std::cout << "  disc: none (" << disc["unavailable"].get<std::string>() << ")\n";
        return;
    }
    std::cout << "  disc: " << disc["medium"].get<std::string>() << ", "
              << disc["status"].get<std::string>() << ", " << disc["sessions"] << " session"
              << (disc["sessions"] == 1 ? "" : "s");
    if (disc.contains("nextWritable"))
        std::cout << ", next writable address " << disc["nextWritable"];
    std::cout << "\n";
    for (const auto& t : disc["tracks"])
        std::cout << fmt::format("    session {} track {}: {} blocks at LBA {}{}\n",
                                 t["session"].get<uint32_t>(), t["number"].get<uint32_t>(),
                                 t["blocks"].get<uint32_t>(), t["start"].get<int64_t>(),
                                 t["open"].get<bool>() ? " (open)" : "");
    if (disc.contains("freeBlocks")) {
        const auto blocks = disc["freeBlocks"].get<uint64_t>();
        std::cout << fmt::format("  free: {} blocks ({} bytes, {:.2f} GB)", blocks, blocks * 2048,
                                 double(blocks) * 2048 / 1e9);
        if (disc.contains("fileSystemBlocks"))
            std::cout << fmt::format(", after the {} blocks of its file system",
                                     disc["fileSystemBlocks"].get<uint64_t>());
        std::cout << "\n";
    } else {
        std::cout << "  free: not reported\n";
    }
    if (disc.contains("msinfo"))
        std::cout << fmt::format("  next ISO session: -C {},{}\n",
                                 disc["msinfo"]["lastSessionStart"].get<int64_t>(),
                                 disc["msinfo"]["nextWritable"].get<int64_t>());
    if (!disc.contains("writeSpeeds"))
        return;
    const double oneX = disc["speed1x"].get<double>();
    std::cout << "  write speeds:";
    for (const auto& speed : disc["writeSpeeds"])
        std::cout << " " << Factor(speed.get<uint32_t>(), oneX);
    if (disc["writeSpeeds"].empty())
        std::cout << " not reported";
    std::cout << "\n";
    if (disc.contains("writeSpeed"))
        std::cout << "  current write speed: " << Factor(disc["writeSpeed"].get<uint32_t>(), oneX)
                  << "\n";
}

// `--msinfo`: the two numbers alone, "last_session_start,next_writable_address", as mkisofs
// and genisoimage take them with -C.
int PrintMultiSessionInfo(kilnar::Device& device, const std::string& name) {
    std::string failure;
    const auto profile = CurrentProfile(device);
    const auto state = ReadDiscState(device, failure);
    const auto growth = state ? ReadGrowthPoint(device, profile, *state, failure) : std::nullopt;
    if (!growth) {
        std::cerr << "kilnar: " << name << ": " << failure << "\n";
        return kExitFailed;
    }
    std::cout << growth->lastSessionStart << "," << growth->nextWritable << "\n";
    return kExitOk;
}

} // namespace

int InfoCommand(kilnar::Client& client, const std::string& name, bool json, bool msinfo) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + name, opened);
        return kExitFailed;
    }
    if (msinfo)
        return PrintMultiSessionInfo(device, name);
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
                             // Copies: the record is packed, JSON takes references.
                             {"alignment", uint32_t(parameters.AlignmentRequirement)},
                             {"max_transfer", uint32_t(parameters.MaximumTransferLength)},
                             {"max_pages", uint32_t(parameters.MaximumPhysicalPages)}};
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
    out["disc"] = DiscJson(device);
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
    PrintDisc(out["disc"]);
    return allGood ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
