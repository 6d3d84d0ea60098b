// `kilnar devices`: every unit on the bus with the driver's device object on it.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"

namespace kilnar_cli {

// The first recorder in list order with a note decides the answer, so a note carried by several
// recorders is printed once. Notes on other kinds of device are passed over, and an empty string
// means there is nothing to print.
std::string RealTimeNoteOf(const std::vector<kilnar::DeviceInfo>& devices) {
    for (const auto& device : devices)
        if (device.kind == "recorder" && !device.realTimeNote.empty())
            return device.realTimeNote;
    return "";
}

int DevicesCommand(kilnar::Client& client, bool json) {
    const auto devices = client.devices();
    // This branch returns before any of the text below is written, so stdout holds a single JSON
    // document; with no devices it is an object with an empty array.
    if (json) {
        auto list = nlohmann::json::array();
        for (const auto& device : devices) {
            // Each entry has the same keys whatever the device's state: a device without a number
            // gets null, and empty strings or a zero start status stay in, where the text listing
            // drops their lines.
            list.push_back({
                {"number", device.number ? nlohmann::json(*device.number) : nlohmann::json()},
                {"name", device.name},
                {"kind", device.kind},
                {"state", device.state},
                {"link", device.link},
                {"hardware_ids", device.hardwareIds},
                {"vendor", device.vendor},
                {"product", device.product},
                {"revision", device.revision},
                {"target", device.target},
                {"target_kind", device.targetKind},
                {"start_status", Hex32(device.startStatus)},
                {"real_time_priorities", device.realTimePriorities},
                {"real_time_note", device.realTimeNote},
                {"error", device.error},
            });
        }
        std::cout << nlohmann::json{{"devices", list}}.dump(2) << "\n";
        return kExitOk;
    }
    if (const std::string note = RealTimeNoteOf(devices); !note.empty())
        std::cout << "kilnard: " << note << "\n";
    if (devices.empty())
        std::cout << "no devices\n";
    for (const auto& device : devices) {
        // The widths are minimums, so a longer name is not cut but pushes the rest of its row to
        // the right.
        std::cout << fmt::format("{:<20} {:<12} {:<8} {:<8} {:<16} {:<4}  target {} ({})\n",
                                 device.name.empty() ? "(no device object)" : device.name,
                                 device.kind, device.state, device.vendor, device.product,
                                 device.revision, device.target, device.targetKind);
        if (!device.link.empty())
            std::cout << "    interface " << device.link << "\n";
        if (!device.hardwareIds.empty())
            std::cout << "    hardware IDs "
                      << fmt::format("{}", fmt::join(device.hardwareIds, " ")) << "\n";
        if (device.startStatus != 0)
            std::cout << "    start status " << Hex32(device.startStatus) << "\n";
        if (!device.error.empty())
            std::cout << "    failed: " << device.error << "\n";
    }
    // A device that failed to start shows only in the output; it does not change the exit code.
    return kExitOk;
}

} // namespace kilnar_cli
