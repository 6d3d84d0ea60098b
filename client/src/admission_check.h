// The admission check as the commands run it before their jobs start: each recorder's write
// speed (the one asked for, else the drive's current one), the source's measured read rate
// (its cache drive's, when it lies on one, else a timed read of the image), the verdict
// printed with its figures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admission.h"
#include "kilnar/client.h"
#include "source_plan.h"
#include "write_speed.h"

namespace kilnar_cli {

// The speed a recorder will write at: the one its job chose from the drive's list (the one
// asked for, else the drive's fastest), else what the drive said it writes at now.
[[nodiscard]] RecorderDemand DemandOf(const std::string& name, const SpeedChoice& speed);

struct AdmissionSource {
    const SourcePlan* plan = nullptr;
    kilnar::Device* cacheDrive = nullptr; // the cache drive the image lies on, if any
    double cacheDriveTimeScale = 1.0;
    double recorderTimeScale = 1.0; // the image is read on the recorders' clock
    // The host's sentence when its recorders' writers run without real-time priorities: a
    // risk the verdict names beside the rates.
    std::string realTimeNote;
};

struct Admission {
    bool admitted = false;
    bool forced = false;
    AdmissionVerdict verdict;
    std::string failure; // the source could not be measured
};

// Measures the source and weighs it against `demands`. Refused unless it fits or `force`.
[[nodiscard]] Admission CheckAdmission(const AdmissionSource& source,
                                       const std::vector<RecorderDemand>& demands, bool force);

// "admission: ..." on stdout when it fits, the refusal or the forced start on stderr.
void ReportAdmission(const Admission& admission, bool quiet);

// What the check found, for the job's burn record.
[[nodiscard]] kilnar::AdmissionNote NoteOf(const Admission& admission);

// Adds the check to the burn record of the job that `recorder` (DEVICE as for open) just
// started; a record that cannot take it is reported on stderr and the job goes on.
void NoteAdmission(kilnar::Client& client, const std::string& recorder, const Admission& admission);

// The volume letter of an object name (\??\S:\dir\file), or 0.
[[nodiscard]] char VolumeLetterOf(const std::string& objectName);

// Registers the image's volume as one of the cache drive's, so that the reader of a job of
// the disc request, which looks its source's drive letter up, takes the cache drive's lock
// for each fill pass. Empty on success, otherwise what failed.
[[nodiscard]] std::string RegisterCacheDrive(kilnar::Device& cacheDrive, char letter);

} // namespace kilnar_cli
