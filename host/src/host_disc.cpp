// The disc in an emulated recorder, as an administrator handles it: its state, blanking and
// export. The recorder is thread-safe, so these run beside the commands the port sends it.
#include "kilnar_host/host.h"

namespace kilnar_host {

Host::AdminResult Host::discState(std::string_view target, targets::RecorderState& state) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    state = recorder->state();
    return {};
}

Host::AdminResult Host::blankDisc(std::string_view target) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    if (recorder->state().medium == targets::MediumKind::None)
        return {STATUS_DEVICE_NOT_READY, std::string(target) + " has no disc"};
    recorder->blank();
    return {STATUS_SUCCESS, std::string(target) + ": the disc is blank"};
}

Host::AdminResult Host::exportDisc(std::string_view target, bool binCue,
                                   const std::filesystem::path& image,
                                   const std::filesystem::path& cue) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    if (recorder->state().medium == targets::MediumKind::None)
        return {STATUS_DEVICE_NOT_READY, std::string(target) + " has no disc"};
    const bool written = binCue ? recorder->exportBinCue(image, cue) : recorder->exportIso(image);
    if (!written)
        return {STATUS_UNSUCCESSFUL, std::string(target) + ": the disc could not be exported"};
    return {STATUS_SUCCESS, std::string(target) + ": exported"};
}

} // namespace kilnar_host
