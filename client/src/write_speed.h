// The write speed of a recording: what the user asked for, weighed against the speeds the
// drive lists for its medium, and set on the drive before every job, so that no job writes at
// a speed an earlier one left behind. Speeds are in kilobytes (1000 bytes) per second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive_queries.h"
#include "kilnar/client.h"

namespace kilnar_cli {

// "8x" (a factor of the medium's 1x) or "5540" (kilobytes of 1000 bytes per second).
struct SpeedRequest {
    double factor = 0;      // when given as a factor
    uint32_t kilobytes = 0; // when given in kB/s
};
[[nodiscard]] std::optional<SpeedRequest> ParseSpeed(const std::string& text);

// The speed a request stands for on a medium, in kB/s.
[[nodiscard]] uint32_t KilobytesOf(const SpeedRequest& speed, uint16_t profile);

struct SpeedChoice {
    uint32_t asked = 0;   // kB/s; 0 when none was asked for
    uint32_t chosen = 0;  // the speed to set; 0 when the drive lists none to choose from
    bool fastest = false; // none asked for: the drive's fastest
    std::string adjusted; // how the choice differs from what was asked, in words; "" if not
    // A speed outside the drive's list, refused with the list and what to do; "" if not.
    std::string refusal;
    std::optional<uint32_t> current; // what the drive said it writes at before the choice
};

// The fastest speed the drive lists at or below the one asked for (within a rounding of 1 %),
// the drive's fastest when none is asked for. A speed faster than the drive's fastest or
// slower than its slowest is refused: the job would not write as asked. `name` is the
// recorder as the user named it.
[[nodiscard]] SpeedChoice ChooseWriteSpeed(const WriteSpeeds& speeds, uint16_t profile,
                                           const std::optional<SpeedRequest>& asked,
                                           const std::string& name);

// Sets the write speed with SET CD SPEED on CD media and SET STREAMING on DVD media. With
// `fastest`, a CD drive is asked for its fastest as such. Empty on success, otherwise what
// failed.
[[nodiscard]] std::string SetWriteSpeed(kilnar::Device& device, uint16_t profile,
                                        uint32_t kilobytes, bool fastest);

// The speed line of a job: what was asked for, what was set (or why nothing was), and what
// the drive then reports, e.g. "asked 137115 kB/s (99x), clamped to the drive's fastest,
// 22160 kB/s (16x); set 22160 kB/s (16x); the drive reports 22160 kB/s (16x)".
[[nodiscard]] std::string SpeedLine(const SpeedChoice& choice, bool set, const std::string& note,
                                    const std::optional<uint32_t>& drive, uint16_t profile);

// "22160 kB/s (16x)"
[[nodiscard]] std::string SpeedText(uint32_t kilobytes, uint16_t profile);

} // namespace kilnar_cli
