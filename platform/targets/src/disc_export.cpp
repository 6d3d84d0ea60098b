// Exporting the recorded disc: an ISO image of the user data, and BIN/CUE of raw sectors.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>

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

// A track's flags (its control nibble beside the data bit) and its ISRC.
void PutTrackCodes(std::ostream& out, const detail::Track& track) {
    constexpr uint8_t kFourChannel = 0x8, kCopyPermitted = 0x2, kPreEmphasis = 0x1;
    std::string flags;
    if (track.control & kCopyPermitted)
        flags += " DCP";
    if (track.control & kFourChannel)
        flags += " 4CH";
    if (track.audio() && (track.control & kPreEmphasis))
        flags += " PRE";
    if (!flags.empty())
        out << "    FLAGS" << flags << "\n";
    if (!track.isrc.empty())
        out << "    ISRC " << track.isrc << "\n";
}

// What lies between two sessions and is not in the BIN: the lead-out of the one before, the
// lead-in and the pre-gap of the next (which the recording did not write), their lengths
// adding up to the distance between the two.
void PutSessionGap(std::ostream& out, const detail::Track& last, const detail::Track& next) {
    constexpr int64_t kLeadIn = 4500, kPregap = 150;
    const int64_t gap = next.start - last.end;
    const int64_t pregap = std::min(kPregap, gap);
    const int64_t leadIn = std::min(kLeadIn, gap - pregap);
    const int64_t leadOut = gap - pregap - leadIn;
    char session[4];
    std::snprintf(session, sizeof session, "%02u", next.session % 100);
    out << "REM LEAD-OUT " << Msf(leadOut) << "\n";
    out << "REM SESSION " << session << "\n";
    out << "REM LEAD-IN " << Msf(leadIn) << "\n";
    out << "REM PREGAP " << Msf(pregap) << "\n";
}

} // namespace

std::vector<uint32_t> EmulatedRecorder::audioTracks() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<uint32_t> numbers;
    if (impl_->disc)
        for (const detail::Track& track : impl_->disc->tracks())
            if (track.audio())
                numbers.push_back(track.number);
    return numbers;
}

bool EmulatedRecorder::exportIso(const std::filesystem::path& iso) const {
    std::lock_guard lock(impl_->mutex);
    const auto& disc = impl_->disc;
    if (!disc)
        return false;
    // Audio sectors hold no 2048-byte user data: they are not written as if they did.
    for (const detail::Track& track : disc->tracks())
        if (track.audio())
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
                                    const std::filesystem::path& cue,
                                    std::string_view binName) const {
    std::lock_guard lock(impl_->mutex);
    const auto& disc = impl_->disc;
    if (!disc || disc->tracks().empty())
        return false;
    std::ofstream binOut(bin, std::ios::binary | std::ios::trunc);
    std::ofstream cueOut(cue, std::ios::trunc);
    const bool sessions = disc->tracks().back().session > 1;
    if (!disc->catalogue().empty())
        cueOut << "CATALOG " << disc->catalogue() << "\n";
    if (sessions)
        cueOut << "REM SESSION 01\n";
    cueOut << "FILE \"" << (binName.empty() ? bin.filename().string() : std::string(binName))
           << "\" BINARY\n";
    int64_t sectorsWritten = 0;
    const detail::Track* previous = nullptr;
    for (const detail::Track& track : disc->tracks()) {
        if (previous && track.session != previous->session)
            PutSessionGap(cueOut, *previous, track);
        previous = &track;
        char number[4];
        std::snprintf(number, sizeof number, "%02u", track.number % 100);
        cueOut << "  TRACK " << number << " " << TrackMode(*disc, track) << "\n";
        PutTrackCodes(cueOut, track);
        // A pre-gap recorded with the track is its index 0; its data starts at index 1.
        const int64_t pregap = Index1Of(track) - track.start;
        if (pregap > 0)
            cueOut << "    INDEX 00 " << Msf(sectorsWritten) << "\n";
        cueOut << "    INDEX 01 " << Msf(sectorsWritten + std::max<int64_t>(pregap, 0)) << "\n";
        for (const auto& [index, lba] : track.laterIndexes) {
            std::snprintf(number, sizeof number, "%02u", unsigned(index));
            cueOut << "    INDEX " << number << " " << Msf(sectorsWritten + (lba - track.start))
                   << "\n";
        }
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
