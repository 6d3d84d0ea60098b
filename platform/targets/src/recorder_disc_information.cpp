// What the host learns about the disc: READ CAPACITY(10), READ DISC INFORMATION, READ TRACK
// INFORMATION. READ TOC/PMA/ATIP and READ DVD STRUCTURE have files of their own.
#include <algorithm>
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using detail::Track;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint32_t kUserBlock = 2048;

// A track as READ TRACK INFORMATION sees it: a recorded one, or the invisible one (blank,
// from the next writable address to the end of the disc). A recorded track starts where the
// TOC says, at its index 1; its pre-gap before that still belongs to it when a host asks by
// address.
struct TrackView {
    uint32_t number;
    uint32_t session;
    int64_t start;
    int64_t end; // one past the last recorded block
    bool closed;
    bool blank;
    int64_t firstBlock; // its pre-gap's
    uint8_t control;    // the CTL nibble
    uint8_t dataMode;   // 1, 2, or 0Fh for audio and the blank track
};

std::vector<TrackView> TrackViews(const detail::Disc& disc) {
    constexpr uint8_t kNoDataMode = 0x0F;
    std::vector<TrackView> views;
    for (const Track& t : disc.tracks()) {
        const int64_t start = std::min(t.index1Start(), t.end);
        const uint8_t mode = t.audio() ? kNoDataMode : disc.isModeTwo(t) ? 2 : 1;
        views.push_back(
            {t.number, t.session, start, t.end, t.closed, false, t.start, t.control, mode});
    }
    const auto next = disc.nextWritable();
    if (next && (disc.tracks().empty() || disc.tracks().back().closed)) {
        const uint32_t number = disc.tracks().empty() ? 1 : disc.tracks().back().number + 1;
        views.push_back({number, disc.closedSessions() + 1, *next, *next, false, true, *next,
                         Track::kDataControl, kNoDataMode});
    }
    return views;
}

} // namespace

ScsiOutcome Impl::readCapacity(const ScsiCommand& c, Lock&) {
    std::vector<uint8_t> out(8);
    // The last recorded block (0 on a blank disc); on a disc formatted for overwriting the last
    // block of the formatted area.
    const int64_t last = (disc->overwriting() ? disc->capacity() : disc->recordedEnd()) - 1;
    detail::PutLba(out, 0, last < 0 ? 0 : last);
    detail::Put32(out, 4, kUserBlock);
    return detail::DataIn(c, out, out.size());
}

ScsiOutcome Impl::readDiscInformation(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kStandardDiscInformation = 0;
    if ((c.cdb[1] & 0x07) != kStandardDiscInformation)
        return Check(sense::kInvalidFieldInCdb);
    if (disc->overwriting())
        return overwritableDiscInformation(c);
    constexpr uint8_t kSessionEmpty = 0, kSessionIncomplete = 1, kSessionComplete = 3;
    const DiscStatus status = disc->status();
    const auto views = TrackViews(*disc);
    const TrackView& last = views.back(); // there is always one: recorded or invisible
    uint32_t firstInLastSession = last.number;
    for (const TrackView& v : views)
        if (v.session == last.session) {
            firstInLastSession = v.number;
            break;
        }
    const uint32_t sessions = disc->closedSessions() + (status == DiscStatus::Closed ? 0 : 1);
    const bool lastSessionEmpty =
        status != DiscStatus::Closed && last.blank && firstInLastSession == last.number;
    const uint8_t sessionState = status == DiscStatus::Closed ? kSessionComplete
                                 : lastSessionEmpty           ? kSessionEmpty
                                                              : kSessionIncomplete;

    std::vector<uint8_t> out(34);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    out[2] = uint8_t(sessionState << 2 | uint8_t(status)); // 0 blank, 1 appendable, 2 complete
    out[3] = 1;                                            // first track on the disc
    out[4] = uint8_t(sessions);
    out[5] = uint8_t(firstInLastSession);
    out[6] = uint8_t(last.number);
    out[7] = 0x20; // unrestricted use
    out[9] = uint8_t(sessions >> 8);
    out[10] = uint8_t(firstInLastSession >> 8);
    out[11] = uint8_t(last.number >> 8);
    const auto next = disc->nextWritable();
    const bool cd = disc->geometry().isCd();
    if (next) {
        detail::PutAddress(out, 16, *next, cd);            // where the next session begins
        detail::PutAddress(out, 20, disc->capacity(), cd); // last possible lead-out
    } else {
        detail::Put32(out, 16, 0xFFFFFFFF);
        detail::Put32(out, 20, 0xFFFFFFFF);
    }
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

ScsiOutcome Impl::readTrackInformation(const ScsiCommand& c, Lock&) {
    constexpr uint8_t kByLba = 0, kByTrack = 1, kBySession = 2;
    constexpr uint32_t kInvisibleTrack = 0xFF;
    const uint8_t addressType = c.cdb[1] & 0x03;
    if (addressType > kBySession)
        return Check(sense::kInvalidFieldInCdb);
    if (disc->overwriting())
        return overwritableTrackInformation(c);
    const int64_t value = detail::GetLba(c.cdb, 2);
    const int64_t endLba = disc->capacity();
    const auto matches = [&](const TrackView& v) {
        switch (addressType) {
        case kByLba: // an unclosed track reaches to the end of the disc
            return value >= v.firstBlock && value < (v.closed ? v.end : endLba);
        case kByTrack:
            return uint32_t(value) == v.number || (uint32_t(value) == kInvisibleTrack && !v.closed);
        default:
            return uint32_t(value) == v.session;
        }
    };
    const auto views = TrackViews(*disc);
    const TrackView* found = nullptr;
    for (const TrackView& v : views)
        if (matches(v)) {
            found = &v;
            break;
        }
    if (!found)
        return Check(addressType == kByLba ? sense::kLbaOutOfRange : sense::kInvalidFieldInCdb);

    const TrackView& v = *found;
    // A DVD+RW or BD-RE takes no WRITE before it is formatted.
    const bool writable =
        !v.closed && disc->status() != DiscStatus::Closed && !disc->geometry().formatBeforeWrite;
    std::vector<uint8_t> out(48);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    out[2] = uint8_t(v.number);
    out[3] = uint8_t(v.session);
    out[5] = v.control;                                             // track mode: the CTL nibble
    out[6] = uint8_t((v.blank ? 0x40 : 0) | v.dataMode);            // blank; data mode
    out[7] = uint8_t((writable ? 0x01 : 0) | (v.blank ? 0 : 0x02)); // NWA_V, LRA_V
    detail::PutLba(out, 8, v.start);
    detail::PutLba(out, 12, writable ? v.end : 0);
    detail::Put32(out, 16, uint32_t(writable ? endLba - v.end : 0));
    detail::Put32(out, 24, uint32_t(writable ? endLba - v.start : v.end - v.start));
    detail::PutLba(out, 28, v.blank ? 0 : v.end - 1);
    out[32] = uint8_t(v.number >> 8);
    out[33] = uint8_t(v.session >> 8);
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
