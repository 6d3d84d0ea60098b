// READ TOC/PMA/ATIP: the formatted TOC (format 0), session information (1), the full TOC as
// the Q sub-channel of the lead-ins holds it (2), the ATIP of a recordable CD (4) and the
// CD-TEXT of the lead-in (5).
//
// Decisions where drives differ:
// - The TOC lists the closed tracks (a disc without one answers 05/24/00), each at its index
//   1 with its control nibble; track 1 of a CD starts at LBA 0, its pre-gap before it.
// - The full TOC gives every complete session's A0, A1 and A2 points and its tracks, the
//   minutes, seconds and frames in binary, as formats 0 and 1 give them with MSF set; a
//   session after which another may follow has a B0 point (the next program area and the
//   last possible lead-out). It starts at the session the CDB names (0 is 1).
// - ATIP: an 80-minute CD-R whose lead-in starts at 97:26:66; DVD media answer 05/24/00.
// - CD-TEXT: the packs the host gave with the disc, none when it gave none (a header alone).
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using detail::Track;
using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

constexpr uint8_t kFormattedToc = 0, kSessionInformation = 1, kFullToc = 2, kAtip = 4, kCdText = 5;
constexpr uint8_t kLeadOutTrack = 0xAA;
constexpr uint8_t kAdrPosition = 1, kAdrPointers = 5;
constexpr uint8_t kModeTwoDisc = 0x20; // A0's disc type: CD-ROM XA

// The tracks the TOC lists: the closed ones; a disc formatted for overwriting has one over
// its formatted area.
std::vector<Track> TocTracks(const detail::Disc& disc) {
    if (disc.overwriting())
        return {Track{1, 1, 0, disc.capacity(), true}};
    std::vector<Track> closed;
    for (const Track& t : disc.tracks())
        if (t.closed)
            closed.push_back(t);
    return closed;
}

// ADR in the high nibble, the track's control in the low one.
uint8_t ControlAdr(const Track& track, uint8_t adr = kAdrPosition) {
    return uint8_t(adr << 4 | track.control);
}

// Frames from 00:00:00: LBA + 150, and the lead-in's negative addresses from 90:00:00 on.
int64_t FramesOf(int64_t lba) {
    return lba >= -150 ? lba + 150 : lba + 450'150;
}

// One full-TOC descriptor: session, ADR/CTL, TNO 0, POINT, MIN SEC FRAME, ZERO, P-address.
void PutPoint(std::vector<uint8_t>& out, uint32_t session, uint8_t controlAdr, uint8_t point,
              std::array<uint8_t, 3> time, uint8_t zero, std::array<uint8_t, 3> p) {
    out.insert(out.end(), {uint8_t(session), controlAdr, 0, point, time[0], time[1], time[2], zero,
                           p[0], p[1], p[2]});
}

std::array<uint8_t, 3> Msf(int64_t lba) {
    const int64_t frames = FramesOf(lba);
    return {uint8_t(frames / 4500), uint8_t(frames / 75 % 60), uint8_t(frames % 75)};
}

} // namespace

ScsiOutcome Impl::readToc(const ScsiCommand& c, Lock&) {
    const bool msf = (c.cdb[1] & 0x02) != 0;
    uint8_t format = c.cdb[2] & 0x0F;
    if (format == 0)
        format = c.cdb[9] >> 6; // the older place of the format field
    const uint8_t trackNumber = c.cdb[6];
    const bool cd = disc->geometry().isCd();
    const auto tracks = TocTracks(*disc);
    const bool needsTracks =
        format == kFormattedToc || format == kSessionInformation || format == kFullToc;
    const bool known = needsTracks || (cd && (format == kAtip || format == kCdText));
    if (!known || (needsTracks && tracks.empty()))
        return Check(sense::kInvalidFieldInCdb);

    std::vector<uint8_t> out(4);
    const auto descriptor = [&](const Track& track, uint8_t number, int64_t lba) {
        const size_t at = out.size();
        out.resize(at + 8);
        out[at + 1] = ControlAdr(track);
        out[at + 2] = number;
        detail::PutAddress(out, at + 4, lba, msf);
    };
    if (format == kSessionInformation) {
        // First and last complete session, and the first track of the last one.
        const uint32_t lastSession = tracks.back().session;
        out[2] = 1;
        out[3] = uint8_t(lastSession);
        for (const Track& t : tracks)
            if (t.session == lastSession) {
                descriptor(t, uint8_t(t.number), t.index1Start());
                break;
            }
    } else if (format == kFormattedToc) {
        out[2] = uint8_t(tracks.front().number);
        out[3] = uint8_t(tracks.back().number);
        if (trackNumber > tracks.back().number && trackNumber != kLeadOutTrack)
            return Check(sense::kInvalidFieldInCdb);
        for (const Track& t : tracks)
            if (trackNumber != kLeadOutTrack && t.number >= trackNumber)
                descriptor(t, uint8_t(t.number), t.index1Start());
        descriptor(tracks.back(), kLeadOutTrack, tracks.back().end);
    } else if (format == kFullToc) {
        const uint32_t lastSession = tracks.back().session;
        const uint32_t firstSession = std::max<uint32_t>(trackNumber, 1);
        if (firstSession > lastSession)
            return Check(sense::kInvalidFieldInCdb);
        out[2] = 1;
        out[3] = uint8_t(lastSession);
        for (uint32_t session = firstSession; session <= lastSession; ++session) {
            std::vector<const Track*> in;
            for (const Track& t : tracks)
                if (t.session == session)
                    in.push_back(&t);
            if (in.empty())
                continue;
            const bool modeTwo = std::any_of(in.begin(), in.end(), [this](const Track* t) {
                return !t->audio() && disc->isModeTwo(*t);
            });
            const Track& first = *in.front();
            const Track& last = *in.back();
            PutPoint(out, session, ControlAdr(first), 0xA0, {}, 0,
                     {uint8_t(first.number), uint8_t(modeTwo ? kModeTwoDisc : 0), 0});
            PutPoint(out, session, ControlAdr(last), 0xA1, {}, 0, {uint8_t(last.number), 0, 0});
            PutPoint(out, session, ControlAdr(last), 0xA2, {}, 0, Msf(last.end));
            for (const Track* t : in)
                PutPoint(out, session, ControlAdr(*t), uint8_t(t->number), {}, 0,
                         Msf(t->index1Start()));
            // Where the next session's program area may begin.
            const bool another = session < lastSession || disc->nextWritable();
            if (another && cd) {
                const int64_t next = session < lastSession
                                         ? std::find_if(tracks.begin(), tracks.end(),
                                                        [session](const Track& t) {
                                                            return t.session == session + 1;
                                                        })
                                               ->index1Start()
                                         : *disc->nextWritable();
                PutPoint(out, session, uint8_t(ControlAdr(last, kAdrPointers)), 0xB0, Msf(next), 1,
                         Msf(disc->geometry().endLba));
            }
        }
    } else if (format == kAtip) {
        // Writing power and reference speed; unrestricted use; CD-R, A1 to A3 not given.
        out.resize(4 + 24, 0);
        out[4] = 0x80 | 0x50 | 0x01;
        out[5] = 0x40;
        out[6] = 0x80;
        const auto leadIn = Msf(detail::kCdLeadInStart);
        const auto leadOut = Msf(disc->geometry().endLba);
        std::copy(leadIn.begin(), leadIn.end(), out.begin() + 8);
        std::copy(leadOut.begin(), leadOut.end(), out.begin() + 12);
    } else {
        const auto& packs = disc->cdText();
        out.resize(4 + packs.size());
        std::copy(packs.begin(), packs.end(), out.begin() + 4);
    }
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
