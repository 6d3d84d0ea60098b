// The CLI's commands. Each prints for people, or JSON with `json`, and returns the exit code:
// 0 when everything it did succeeded, 1 when a request failed, 2 for a usage error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session.h"

namespace kilnar_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int DevicesCommand(Session& session, bool json);

struct IoctlArgs {
    std::string device;
    std::string code;
    std::string inputHex;
    uint32_t outputLength = 0;
    bool json = false;
};
int IoctlCommand(Session& session, const IoctlArgs& args);

struct ScsiArgs {
    std::string device;
    std::string cdbHex;
    uint32_t readLength = 0;
    std::string writeFile;
    uint16_t timeoutSeconds = 30;
    uint8_t senseLength = 18;
    bool json = false;
};
int ScsiCommand(Session& session, const ScsiArgs& args);

int InfoCommand(Session& session, const std::string& device, bool json);
int EventsCommand(Session& session, bool json);
int TraceCommand(Session& session);

// Boots its own host on a temporary root and shows that the system works.
int DemoCommand();

} // namespace kilnar_cli
