// Ending a recording as each medium needs it, through the pass-through: closing the track and
// the session (or finalizing the disc), waiting through the drive's long-write answers, and
// opening the tray.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "drive_queries.h"
#include "kilnar/client.h"

namespace kilnar_cli {

struct CloseOptions {
    bool multiSession = false; // leave the disc appendable
    // The longest the drive may take over all its closing steps.
    std::chrono::seconds limit = std::chrono::minutes(15);
    // The rate at which the drive's time passes: below 1 for an emulated drive on a host that
    // runs its platform faster. The limit and the polls follow it.
    double timeScale = 1.0;
    bool progress = true; // a line on stderr while the drive works
};

// Closes what the job recorded: CD-R/RW the session (lead-in and lead-out); DVD-R/RW the track,
// then the session (finalized unless multi-session; a DVD-R DL's always is); DVD+R (DL) and
// BD-R the track, then the session (010b) or the disc (110b). Empty on success, otherwise what
// failed.
[[nodiscard]] std::string CloseRecording(kilnar::Device& device, uint16_t profile,
                                         const CloseOptions& options);

// The disc as the drive reports it once the close is done, against what the close asked for:
// a drive may finalize a disc it was asked to leave appendable, and only its report says so.
struct ClosedDisc {
    bool asAsked = false;
    std::string words; // "Disc closed", "Session closed; the disc stays appendable (...)", ...
};
[[nodiscard]] ClosedDisc DescribeClosedDisc(kilnar::Device& device, bool multiSession);

// The disc a job that did not complete left behind, in words, with how to go on: still blank,
// or an open track `kilnar close` closes. `name` is the recorder as the user named it; a
// drive still busy with the job's flush is waited for as `wait` says.
[[nodiscard]] std::string DescribeLeftDisc(kilnar::Device& device, const std::string& name,
                                           const CloseOptions& wait);

// Waits until TEST UNIT READY answers GOOD through long-write-in-progress (02/04/07, 02/04/08),
// becoming-ready (02/04/01) and one unit attention, for at most the options' limit (in the
// drive's time). Empty when ready, otherwise what the drive last said.
[[nodiscard]] std::string WaitUntilReady(kilnar::Device& device, const CloseOptions& options,
                                         const char* what);

// START STOP UNIT with LoEj: opens the tray. Empty on success.
[[nodiscard]] std::string EjectDisc(kilnar::Device& device);

} // namespace kilnar_cli
