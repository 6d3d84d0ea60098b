// READ DISC INFORMATION and READ TRACK INFORMATION of a disc formatted for overwriting
// (DVD+RW, restricted-overwrite DVD-RW, BD-RE). Such a disc is complete, one session of one
// track over its formatted area, and has no next writable address: every block of the track
// may be written, so all of it counts as free (how much of it a file system holds is the file
// system's to say). A DVD+RW tells how far its background format has come.
#include <vector>

#include "be_bytes.h"
#include "recorder_impl.h"

namespace targets {

using scsiport::ScsiCommand;
using scsiport::ScsiOutcome;
using Impl = EmulatedRecorder::Impl;

namespace {

// READ DISC INFORMATION byte 7, bits 1-0: a DVD+RW's background format.
constexpr uint8_t kNone = 0, kSuspended = 1, kRunning = 2, kComplete = 3;

} // namespace

ScsiOutcome Impl::overwritableDiscInformation(const ScsiCommand& c) {
    constexpr uint8_t kDiscComplete = 2, kSessionComplete = 3;
    std::vector<uint8_t> out(34);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    out[2] = uint8_t(kSessionComplete << 2 | kDiscComplete);
    out[3] = 1; // first track
    out[4] = 1; // sessions
    out[5] = 1; // first track in the last session
    out[6] = 1; // last track in the last session
    uint8_t background = kNone;
    if (disc->formatting()->type == detail::kBackgroundFormat) {
        const auto& ended = disc->backgroundFormatEnded();
        background = operation && operation->kind == Operation::Kind::BackgroundFormat ? kRunning
                     : !ended || *ended                                                ? kSuspended
                                                                                       : kComplete;
    }
    out[7] = uint8_t(0x20 | background); // unrestricted use
    detail::Put32(out, 16, 0xFFFFFFFF);  // no next session
    detail::Put32(out, 20, 0xFFFFFFFF);
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

ScsiOutcome Impl::overwritableTrackInformation(const ScsiCommand& c) {
    constexpr uint8_t kByLba = 0, kByTrack = 1, kBySession = 2;
    constexpr uint32_t kInvisibleTrack = 0xFF;
    const uint8_t addressType = c.cdb[1] & 0x03;
    const int64_t value = detail::GetLba(c.cdb, 2);
    const int64_t capacity = disc->capacity();
    const bool found = (addressType == kByLba && value >= 0 && value < capacity) ||
                       (addressType == kByTrack && (value == 1 || value == kInvisibleTrack)) ||
                       (addressType == kBySession && value == 1);
    if (!found)
        return Check(addressType == kByLba ? sense::kLbaOutOfRange : sense::kInvalidFieldInCdb);
    const int64_t recorded = disc->recordedEnd();
    std::vector<uint8_t> out(48);
    detail::Put16(out, 0, uint32_t(out.size() - 2));
    out[2] = 1;                                             // track
    out[3] = 1;                                             // session
    out[5] = 0x07;                                          // data, recorded in packets
    out[6] = 0x20 | 0x10 | 0x01;                            // packet, fixed packets, data mode 1
    out[7] = uint8_t(recorded > 0 ? 0x02 : 0);              // LRA_V; no next writable address
    detail::Put32(out, 16, uint32_t(capacity));             // free blocks: all of them
    detail::Put32(out, 20, disc->geometry().recordingUnit); // fixed packet size
    detail::Put32(out, 24, uint32_t(capacity));
    detail::Put32(out, 28, uint32_t(recorded > 0 ? recorded - 1 : 0)); // last recorded address
    return detail::DataIn(c, out, detail::Get16(c.cdb, 7));
}

} // namespace targets
