// The kernel's view of the registry: the services it may load and the message files of
// event-log sources, read from HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace registry {

inline constexpr std::string_view kServicesPath = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::string_view kEventLogPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Service types and start kinds as service keys number them.
inline constexpr uint32_t kServiceKernelDriver = 1;
inline constexpr uint32_t kStartBoot = 0;
inline constexpr uint32_t kStartSystem = 1;
inline constexpr uint32_t kStartAuto = 2;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

struct ServiceEntry {
    std::string name; // the service key's name as stored
    std::optional<uint32_t> type;
    std::optional<uint32_t> start;
    std::optional<uint32_t> errorControl;
    std::string group;
    std::string imagePath; // REG_EXPAND_SZ as stored, relative to the system root
    std::string displayName;
    std::vector<std::string> dependOnGroup;

    // A kernel driver whose start kind loads it while the system boots (boot, system or auto).
    [[nodiscard]] bool loadsWithSystem() const;
};

// Every subkey of the Services key, in name order. Values of the wrong type read as absent.
[[nodiscard]] Error ReadServices(Registry& registry, std::vector<ServiceEntry>& services);

// The message files of an event-log source (EventLog\<log>\<source>\EventMessageFile, a list
// separated by ';' with %SystemRoot% standing for the root), as host files beneath the root.
[[nodiscard]] Error EventMessageFiles(Registry& registry, const std::filesystem::path& root,
                                      std::string_view log, std::string_view source,
                                      std::vector<std::filesystem::path>& files);

} // namespace registry
