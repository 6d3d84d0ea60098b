// `kilnar verify DEVICE SOURCE`: reads what a job recorded back through the pass-through and
// compares it with the source as this machine reads it.
#include <iostream>

#include "commands.h"
#include "verify_check.h"

namespace kilnar_cli {
namespace {

// The result goes to the job's burn record, where the host compares the digest read back with
// the source's. A host that keeps no record leaves the verify as it was.
void NoteInBurnRecord(kilnar::Client& client, const VerifyArgs& args,
                      const VerifyOutcome& outcome) {
    std::string id = args.burn;
    if (id.empty() && !kilnar::Succeeded(client.burnOf(args.device, id)))
        id.clear();
    if (id.empty()) {
        std::cerr << "kilnar: no burn record of " << args.device << " for the verify's result\n";
        return;
    }
    std::string failure;
    const std::string result = NoteVerify(client, id, outcome, failure);
    if (result.empty())
        std::cerr << "kilnar: " << failure << "\n";
    else
        std::cout << "burn record " << id << ": " << result << "\n";
}

} // namespace

int VerifyCommand(kilnar::Client& client, const VerifyArgs& args) {
    SourcePlan plan;
    try {
        plan = PlanSource(args.source, args.tracksFile);
        ApplyPregap(plan, args.pregap);
    } catch (const PlanError& error) {
        std::cerr << "kilnar: " << error.what() << "\n";
        return kExitFailed;
    }
    kilnar::Device device;
    const uint32_t opened = client.open(args.device, device);
    if (!device.isOpen()) {
        ReportFailure("cannot open " + args.device, opened);
        return kExitFailed;
    }
    const VerifyOutcome outcome = VerifyRecording(device, plan);
    (void)device.close();
    NoteInBurnRecord(client, args, outcome);
    if (!outcome.ok) {
        // A difference is the command's answer; anything else kept it from giving one.
        if (outcome.differs)
            std::cout << outcome.failure << "\n";
        else
            std::cerr << "kilnar: " << outcome.failure << "\n";
        return kExitFailed;
    }
    std::cout << "verified " << outcome.verified << " blocks";
    if (!outcome.audioTracks.empty())
        std::cout << " (" << outcome.audioTracks.size() << " audio track"
                  << (outcome.audioTracks.size() == 1 ? "" : "s") << " sample by sample)";
    std::cout << "\n";
    return kExitOk;
}

} // namespace kilnar_cli
