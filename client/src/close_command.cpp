// `kilnar close DEVICE [--multi]`: closes what a job left open, as a recording closes it at its
// end: a job that was aborted or failed, or one started with --no-wait.
#include <iostream>

#include "commands.h"
#include "disc_closing.h"
#include "drive_queries.h"
#include "error_texts.h"

namespace kilnar_cli {

int CloseCommand(kilnar::Client& client, const std::string& name, bool multiSession,
                 double timeScale) {
    kilnar::Device device;
    const uint32_t opened = client.open(name, device);
    if (!device.isOpen()) {
        Report(OpenFailure(client, name, opened, "recorder"), false);
        return kExitFailed;
    }
    // A job still in process is refused before the disc is examined. If the status query itself
    // fails, the command carries on.
    if (RECORDING_STATUS running{}; kilnar::Succeeded(device.recordingStatus(running)) &&
                                    running.recordingStatus == RECSTAT_IN_PROCESS) {
        Report(BusyFailure(client, name), false);
        return kExitFailed;
    }
    const auto profile = CurrentProfile(device);
    std::string failure;
    const auto state = ReadDiscState(device, failure);
    // Both are needed: the profile for CloseRecording, the state for the blank check. `failure`
    // can be empty when only the profile is missing, so its brackets are optional.
    if (!profile || !state) {
        std::cerr << "kilnar: " << name << " does not describe its disc"
                  << (failure.empty() ? "" : " (" + failure + ")") << ": nothing was closed\n";
        return kExitFailed;
    }
    // Blank status alone does not stop the command; a disc that reports blank but lists tracks
    // goes on to be closed.
    if (state->status == DiscStatus::Blank && state->tracks.empty()) {
        std::cerr << "kilnar: the disc in " << name << " is blank: nothing to close\n";
        return kExitFailed;
    }
    CloseOptions options;
    options.multiSession = multiSession;
    options.timeScale = timeScale;
    // An empty string means success.
    failure = CloseRecording(device, *profile, options);
    if (!failure.empty()) {
        std::cerr << "kilnar: closing the disc in " << name << ": " << failure << "\n";
        return kExitFailed;
    }
    // The closing steps succeeding is not enough: the description obtained afterwards decides the
    // exit code, and whether its words go to stdout or, prefixed, to stderr.
    const ClosedDisc closed = DescribeClosedDisc(device, multiSession);
    (closed.asAsked ? std::cout : std::cerr)
        << (closed.asAsked ? "" : "kilnar: " + name + ": ") << closed.words << "\n";
    return closed.asAsked ? kExitOk : kExitFailed;
}

} // namespace kilnar_cli
