/*
 * Filters log lines by the devices a client may open. visible() takes the device number from the
 * line's prefix and makes an object name of it; mayOpen() answers for that name from its map and
 * asks the system only the first time.
 */
#include "trace_visibility.h"

#include <cctype>
#include <string>

namespace kilnar_host::detail {

bool DeviceAccess::mayOpen(std::string_view device) {
    if (administrator_)
        return true;
    auto known = mayOpen_.find(device);
    if (known == mayOpen_.end())
        known = mayOpen_.emplace(std::string(device), nt::System::current().mayOpen(device, token_))
                    .first;
    return known->second;
}

bool TraceVisibility::visible(std::string_view line) {
    if (access_.administrator())
        return true;
    constexpr std::string_view kPrefix = "Kilnar[";
    if (!line.starts_with(kPrefix))
        return false;
    const size_t close = line.find("]: ", kPrefix.size());
    // One to nine characters may stand between the brackets: "Kilnar[12]: " goes on with 12, while
    // "Kilnar[]: " is hidden.
    if (close == std::string_view::npos || close == kPrefix.size() || close - kPrefix.size() > 9)
        return false;
    const std::string_view number = line.substr(kPrefix.size(), close - kPrefix.size());
    for (const char c : number)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    if (line.find("\\??\\") != std::string_view::npos ||
        line.find("\\DosDevices\\") != std::string_view::npos)
        return false;
    return access_.mayOpen("\\Device\\VeVaveru" + std::string(number));
}

} // namespace kilnar_host::detail
