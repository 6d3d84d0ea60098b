// `kilnar verify DEVICE SOURCE`: reads what a job recorded back through the pass-through and
// compares it with the source as this machine reads it; the result goes to the burn record of
// the job that recorded it.
#include <iostream>

#include "commands.h"
#include "verify_check.h"
#include "verify_target.h"

namespace kilnar_cli {
namespace {

// The result goes to the job's burn record, where the host compares the digest read back with
// the source's. A host that keeps no record, or refuses the note, leaves the verify as it was.
void NoteInBurnRecord(kilnar::Client& client, const std::string& device, const std::string& id,
                      const VerifyOutcome& outcome, const std::string& objectName) {
    if (id.empty()) {
        std::cerr << "kilnar: no burn record of " << device << " recorded these tracks\n";
        return;
    }
    std::string failure;
    const std::string result = NoteVerify(client, id, outcome, objectName, failure);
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
    // A source under none of the host's volumes was no job's source: the disc names the tracks.
    std::string objectName;
    try {
        objectName = ObjectNameFor(plan.file, client.volumes());
    } catch (const PlanError&) {
    }
    // A track table or pre-gap options say where the tracks lie; otherwise the disc or the job
    // that recorded them does.
    const bool laidOut = !args.tracksFile.empty() || args.pregap.any();
    const VerifyTarget target = ChooseVerifyTarget(
        client, device, args.device, {args.session, args.track, args.burn}, laidOut, objectName);
    if (!target.failure.empty()) {
        std::cerr << "kilnar: " << target.failure << "\n";
        return kExitFailed;
    }
    if (target.firstTrack)
        MoveFirstTrackTo(plan, *target.firstTrack);
    if (!target.from.empty())
        std::cout << "reading " << target.from << "\n";
    const VerifyOutcome outcome = VerifyRecording(device, plan);
    (void)device.close();
    NoteInBurnRecord(client, args.device, target.burnId, outcome, objectName);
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
