/*
 * Decides whether a job set may start by measuring what its source delivers and weighing that
 * against the recorders' write speeds. The demands are built first, the check turns them and the
 * measurement into one Admission, and that result is then both printed and converted into a note
 * for the burn record. The note needs a job that has already started, since the record is looked
 * up through its recorder. Separate helpers find an image's volume letter and register it with a
 * cache drive.
 */
#include "admission_check.h"

#include <iostream>

#include "commands.h"
#include "names.h"

namespace kilnar_cli {
namespace {

// Long enough to see past a drive's first answers, short enough not to be noticed.
constexpr uint64_t kImageSample = 8ull << 20;
// 262144 bytes, a thirty-second of the image sample.
constexpr uint64_t kCacheDriveSample = 256 * 1024;

std::string Failed(const std::string& what, uint32_t status) {
    const std::string name = StatusName(status);
    return what + " failed" + (name.empty() ? "" : " (" + name + ")");
}

} // namespace

// A chosen speed wins over the current one. With chosen 5540 and asked 0 the demand is 5540 from
// "drive"; with a speed asked for and no adjustment it is "asked". With neither speed known the
// rate stays 0, which stands for unknown, not for an idle recorder.
RecorderDemand DemandOf(const std::string& name, const SpeedChoice& speed) {
    RecorderDemand demand;
    demand.name = name;
    if (speed.chosen != 0) {
        demand.kilobytesPerSecond = speed.chosen;
        demand.from = speed.asked == 0         ? "drive"
                      : speed.adjusted.empty() ? "asked"
                                               : "asked, as the drive lists it";
    } else if (speed.current) {
        demand.kilobytesPerSecond = *speed.current;
        demand.from = "drive";
    } else {
        demand.from = "unknown";
    }
    return demand;
}

// `source.plan` is read only when there is no cache drive, and must then be set.
Admission CheckAdmission(const AdmissionSource& source, const std::vector<RecorderDemand>& demands,
                         bool force) {
    Admission admission;
    const auto supply = source.cacheDrive
                            ? MeasureDiskRead(*source.cacheDrive, kCacheDriveSample,
                                              source.cacheDriveTimeScale, admission.failure)
                            : MeasureFileRead(source.plan->file, kImageSample,
                                              source.recorderTimeScale, admission.failure);
    // Without a measurement the verdict keeps its defaults, so `force` alone decides.
    if (!supply) {
        admission.admitted = force;
        admission.forced = force;
        return admission;
    }
    admission.verdict = Admit(*supply, demands);
    // The note only extends the text; it does not change whether the source fits.
    if (!source.realTimeNote.empty())
        admission.verdict.text += "; kilnard: " + source.realTimeNote;
    admission.admitted = admission.verdict.fits || force;
    // Set only when forcing made the difference: a source that fits is not marked as forced even
    // if `force` was given.
    admission.forced = !admission.verdict.fits && force;
    return admission;
}

void ReportAdmission(const Admission& admission, bool quiet) {
    // Tested before the verdict, which holds no figures after a failed measurement.
    if (!admission.failure.empty()) {
        std::cerr << "kilnar: the source's read rate cannot be measured: " << admission.failure
                  << (admission.forced ? "; starting anyway (--force)\n"
                                       : "; --force starts without the check\n");
        return;
    }
    if (admission.verdict.fits) {
        // `quiet` silences only the good news; refusals and forced starts are still printed.
        if (!quiet)
            std::cout << "admission: " << admission.verdict.text << "\n";
        return;
    }
    std::cerr << "kilnar: the source cannot keep up: " << admission.verdict.text
              << (admission.forced ? "; starting anyway (--force)\n" : "; --force starts anyway\n");
}

// After a failed measurement both rates in the note are 0 and its text carries the reason instead.
kilnar::AdmissionNote NoteOf(const Admission& admission) {
    kilnar::AdmissionNote note;
    note.fits = admission.failure.empty() && admission.verdict.fits;
    note.forced = admission.forced;
    note.demandBytesPerSecond = admission.verdict.demandBytesPerSecond;
    note.sourceBytesPerSecond = admission.verdict.supplyBytesPerSecond;
    note.text = admission.failure.empty()
                    ? admission.verdict.text
                    : "the source's read rate cannot be measured: " + admission.failure;
    return note;
}

void NoteAdmission(kilnar::Client& client, const std::string& recorder,
                   const Admission& admission) {
    std::string id;
    uint32_t status = client.burnOf(recorder, id);
    if (kilnar::Succeeded(status) && id.empty())
        return; // a host that keeps no records
    if (kilnar::Succeeded(status))
        status = client.noteAdmission(id, NoteOf(admission));
    if (!kilnar::Succeeded(status))
        ReportFailure("noting the admission check in the burn record of " + recorder, status);
}

char VolumeLetterOf(const std::string& objectName) {
    // \??\S:\...
    if (objectName.size() >= 6 && objectName.compare(0, 4, "\\??\\") == 0 && objectName[5] == ':')
        return objectName[4];
    return 0;
}

std::string RegisterCacheDrive(kilnar::Device& cacheDrive, char letter) {
    // The cache drive's place on the bus is its address among the records.
    RECORDER_PARAMETERS parameters{};
    const uint32_t queried = cacheDrive.queryParameters(parameters);
    // Stops before registering, as the address would otherwise come from zeroed parameters.
    if (!kilnar::Succeeded(queried))
        return Failed("the parameters request on " + cacheDrive.name(), queried);
    // Path in the high byte, target in the low one: path 1 and target 3 give 0x0103.
    const auto address = uint16_t(parameters.PathId << 8 | parameters.TargetId);
    const uint32_t created = cacheDrive.createCacheDrive(letter, address);
    if (!kilnar::Succeeded(created))
        return Failed(std::string("registering drive ") + letter + " on " + cacheDrive.name(),
                      created);
    return {};
}

} // namespace kilnar_cli
