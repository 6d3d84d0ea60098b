// `kilnar record` on a host whose platform runs its time at a scale: an embedded host's
// emulated drives take their time at that rate, and the command's bound on the drive's closing
// follows it.
#pragma once

#include <stop_token>

#include "commands.h"

namespace kilnar_cli {

// `timeScale`: the host's, for a recorder the device list gives none of its own (1 for
// kilnard, whose drives are real or run in real time unless its list says otherwise).
int RecordCommand(kilnar::Client& client, const RecordArgs& args, std::stop_token stop,
                  double timeScale);

} // namespace kilnar_cli
