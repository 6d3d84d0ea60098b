// Which recording `kilnar verify` reads back and whose burn record gets the result: the tracks
// of a session or a track the command line names (from the disc's own table of tracks), else
// those of the device's last job that recorded the same source (from its burn record), else of
// the device's last job, else the disc's last session. A source laid out by a track table or
// pre-gap options is read where it says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct VerifyChoice {
    std::optional<uint32_t> session; // --session N
    std::optional<uint32_t> track;   // --track N
    std::string burn;                // --burn ID
};

struct VerifyTarget {
    std::string burnId;                // the record that gets the result; "" for none
    std::optional<int64_t> firstTrack; // where the plan's first track lies; none: as planned
    std::string from;                  // for people: where the tracks were found
    std::string failure;               // set when nothing can be read back
};

[[nodiscard]] VerifyTarget ChooseVerifyTarget(kilnar::Client& client, kilnar::Device& device,
                                              const std::string& deviceName,
                                              const VerifyChoice& choice, bool laidOut,
                                              const std::string& objectName);

// Moves the plan's tracks (and its pre-gap) so that its first track starts at `lba`, their
// distances kept.
void MoveFirstTrackTo(SourcePlan& plan, int64_t lba);

} // namespace kilnar_cli
