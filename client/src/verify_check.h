// Reading what a job recorded back through the pass-through and comparing it with the source
// as this machine reads it: the check `kilnar verify` and `kilnar tower --verify` make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kilnar/client.h"
#include "source_plan.h"

namespace kilnar_cli {

struct VerifyOutcome {
    bool ok = false;
    uint64_t verified = 0;                         // blocks found equal
    std::vector<uint32_t> audioTracks;             // read back through READ CD, sample by sample
    std::string failure;                           // why not ok, for people
    bool differs = false;                          // the failure is a block unlike the source's
    uint64_t bytesRead = 0;                        // user data read back, in the order read
    std::string sha256;                            // of those bytes, lower-case hex, once ok
    std::vector<kilnar::VerifyNote::Track> tracks; // the data tracks read back, in full or in part
};

[[nodiscard]] VerifyOutcome VerifyRecording(kilnar::Device& device, const SourcePlan& plan);

// Adds the verify's result to burn record `id`, where kilnard compares the digest read back
// with the source's; `objectName` is the source as a job names it. kilnard notes it only when
// the record's job recorded those tracks from that source on the disc still in the drive.
// Returns the record's verify result as kilnard wrote it ("identical", "matches",
// "different", "failed"), or "" after setting `failure`.
[[nodiscard]] std::string NoteVerify(kilnar::Client& client, const std::string& id,
                                     const VerifyOutcome& outcome, const std::string& objectName,
                                     std::string& failure);

} // namespace kilnar_cli
