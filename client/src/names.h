// Names of status codes, control codes and SRB statuses, for people reading the CLI's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kilnar/client.h"

namespace kilnar_cli {

using kilnar::StatusName; // "STATUS_SUCCESS", or "" if unknown
[[nodiscard]] std::string ControlCodeName(uint32_t code);
// A control code by name (IOCTL_CDRECORDER_QUERY_PARAMETERS) or in hex (0x00CD21C8).
[[nodiscard]] std::optional<uint32_t> ParseControlCode(std::string_view text);
[[nodiscard]] std::string SrbStatusName(uint8_t srbStatus); // flags (0x40, 0x80) left out
// "RECSTAT_IN_PROCESS", or "" for a value the driver does not define.
[[nodiscard]] std::string RecordingStatusName(uint32_t recordingStatus);
[[nodiscard]] inline bool IsSuccess(uint32_t status) {
    return kilnar::Succeeded(status);
}
// The severity the top two bits of an event code give: success, information, warning, error.
[[nodiscard]] std::string_view SeverityName(uint32_t code);

} // namespace kilnar_cli
