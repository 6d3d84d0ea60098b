// Following a recorder's own work through the pass-through, as the drive reports it: after a
// BLANK or a FORMAT UNIT with its immediate bit, TEST UNIT READY answers not ready (02/04/07
// operation in progress, 02/04/04 format in progress) and the sense-key specific bytes of that
// sense say how far the drive has come; a DVD+RW's background format leaves the unit ready,
// and REQUEST SENSE gives its progress with NO SENSE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kilnar/client.h"

namespace kilnar_cli {

struct WorkOptions {
    // The longest the drive may work, in its own time: a BD-RE's full certification at 2x
    // takes an hour and a half.
    std::chrono::seconds limit = std::chrono::hours(4);
    // The rate at which the drive's time passes (below 1 for an emulated drive on a host that
    // runs its platform faster); the limit and the polls follow it.
    double timeScale = 1.0;
    bool progress = true; // a line on stderr as the work advances
};

// The progress indication of fixed-format sense (of 65536), when its SKSV bit is set.
[[nodiscard]] std::optional<uint16_t> ProgressOf(std::span<const uint8_t> sense);

// Polls TEST UNIT READY until GOOD, through the not-ready answers of a drive at work (02/04/01,
// 02/04/04, 02/04/07, 02/04/08) and one unit attention, showing the progress the drive gives.
// `what` names the work ("blanking"). Empty when the drive is ready, else what it last said.
[[nodiscard]] std::string WaitForDriveWork(kilnar::Device& device, const WorkOptions& options,
                                           const char* what);

// Polls REQUEST SENSE while it gives a progress indication (a background format), showing it.
// Empty once it gives none, else what went wrong.
[[nodiscard]] std::string WaitForBackgroundWork(kilnar::Device& device, const WorkOptions& options,
                                                const char* what);

} // namespace kilnar_cli
