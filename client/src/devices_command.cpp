// `kilnar devices`: every unit on the bus with the driver's device object on it.
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "hex.h"

namespace kilnar_cli {

int DevicesCommand(Session& session, bool json) {
    const auto views = session.devices();
    if (json) {
        auto list = nlohmann::json::array();
        for (const auto& view : views) {
            list.push_back({
                {"number", view.number ? nlohmann::json(*view.number) : nlohmann::json()},
                {"name", view.name},
                {"kind", view.kind},
                {"state", view.state},
                {"link", view.link},
                {"hardware_ids", view.hardwareIds},
                {"vendor", view.vendor},
                {"product", view.product},
                {"revision", view.revision},
                {"target", view.target},
                {"target_kind", view.targetKind},
            });
        }
        std::cout << nlohmann::json{{"devices", list}}.dump(2) << "\n";
        return kExitOk;
    }
    if (views.empty())
        std::cout << "no devices\n";
    for (const auto& view : views) {
        std::cout << fmt::format("{:<20} {:<12} {:<8} {:<8} {:<16} {:<4}  target {} ({})\n",
                                 view.name.empty() ? "(no device object)" : view.name, view.kind,
                                 view.state, view.vendor, view.product, view.revision, view.target,
                                 view.targetKind);
        if (!view.link.empty())
            std::cout << "    interface " << view.link << "\n";
        if (!view.hardwareIds.empty())
            std::cout << "    hardware IDs " << fmt::format("{}", fmt::join(view.hardwareIds, " "))
                      << "\n";
        if (view.startStatus != 0)
            std::cout << "    start status " << Hex32(view.startStatus) << "\n";
    }
    return kExitOk;
}

} // namespace kilnar_cli
