// Exporting the recorded disc: an ISO image of the user data, and BIN/CUE of raw sectors.
#include <algorithm>
#include <fstream>

#include "raw_sector.h"
#include "recorder_impl.h"

namespace targets {

namespace {

std::string Msf(int64_t frames) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(frames / (60 * 75)),
                  int(frames / 75 % 60), int(frames % 75));
    return text;
}

// Where a track's index 1 begins, within what was recorded of it.
int64_t Index1Of(const detail::Track& track) {
    return std::min(track.index1Start(), track.end - 1);
}

// The mode a cue sheet gives a track: its control says audio; data sectors say their mode.
const char* TrackMode(const detail::Disc& disc, const detail::Track& track) {
    if (track.audio())
        return "AUDIO";
    return disc.isModeTwo(track) ? "MODE2/2352" : "MODE1/2352";
}

} // namespace

bool EmulatedRecorder::exportIso(const std::filesystem::path& iso) const {
    std::lock_guard lock(impl_->mutex);
    const auto& disc = impl_->disc;
    if (!disc)
        return false;
    std::ofstream out(iso, std::ios::binary | std::ios::trunc);
    const std::vector<char> zeros(2048, 0);
    for (int64_t lba = 0; lba < disc->recordedEnd() && out; ++lba) {
        uint32_t blockSize = 0;
        const auto block = disc->block(lba, &blockSize);
        if (!block) {
            out.write(zeros.data(), std::streamsize(zeros.size()));
            continue;
        }
        const auto user = detail::UserData(*block, blockSize);
        out.write(reinterpret_cast<const char*>(user.data()), std::streamsize(user.size()));
    }
    return bool(out.flush());
}

bool EmulatedRecorder::exportBinCue(const std::filesystem::path& bin,
                                    const std::filesystem::path& cue) const {
    std::lock_guard lock(impl_->mutex);
    const auto& disc = impl_->disc;
    if (!disc || disc->tracks().empty())
        return false;
    std::ofstream binOut(bin, std::ios::binary | std::ios::trunc);
    std::ofstream cueOut(cue, std::ios::trunc);
    cueOut << "FILE \"" << bin.filename().string() << "\" BINARY\n";
    int64_t sectorsWritten = 0;
    for (const detail::Track& track : disc->tracks()) {
        char number[4];
        std::snprintf(number, sizeof number, "%02u", track.number % 100);
        cueOut << "  TRACK " << number << " " << TrackMode(*disc, track) << "\n";
        // A pre-gap recorded with the track is its index 0; its data starts at index 1.
        const int64_t pregap = Index1Of(track) - track.start;
        if (pregap > 0)
            cueOut << "    INDEX 00 " << Msf(sectorsWritten) << "\n";
        cueOut << "    INDEX 01 " << Msf(sectorsWritten + std::max<int64_t>(pregap, 0)) << "\n";
        for (int64_t lba = track.start; lba < track.end && binOut; ++lba, ++sectorsWritten) {
            uint32_t blockSize = 0;
            const auto block = disc->block(lba, &blockSize);
            if (!block)
                return false;
            const auto raw = detail::MakeRawSector(lba, *block, blockSize);
            binOut.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
        }
    }
    return bool(binOut.flush()) && bool(cueOut.flush());
}

} // namespace targets
