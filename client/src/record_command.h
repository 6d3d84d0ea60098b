// `kilnar record` on a host whose platform runs its time at a scale: an embedded host's
// emulated drives take their time at that rate, and the command's bound on the drive's closing
// follows it.
#pragma once

#include <stop_token>

#include "commands.h"

namespace kilnar_cli {

// `timeScale`: the host's (1 for kilnard, whose drives are real or run in real time).
int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop,
                  double timeScale);

} // namespace kilnar_cli
