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
                                   const std::filesystem::path& cue, std::string_view binName) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    if (recorder->state().medium == targets::MediumKind::None)
        return {STATUS_DEVICE_NOT_READY, std::string(target) + " has no disc"};
    if (const auto audio = recorder->audioTracks(); !binCue && !audio.empty()) {
        std::string numbers;
        for (const uint32_t number : audio)
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        return {STATUS_INVALID_DEVICE_REQUEST,
                std::string(target) + ": track" + (audio.size() == 1 ? " " : "s ") + numbers +
                    (audio.size() == 1 ? " is" : " are") +
                    " audio, which an ISO image of 2048-byte blocks cannot hold; export the "
                    "disc as BIN/CUE (--bin and --cue)"};
    }
    const bool written =
        binCue ? recorder->exportBinCue(image, cue, binName) : recorder->exportIso(image);
    if (!written)
        return {STATUS_UNSUCCESSFUL, std::string(target) + ": the disc could not be exported"};
    return {STATUS_SUCCESS, std::string(target) + ": exported"};
}

} // namespace kilnar_host
