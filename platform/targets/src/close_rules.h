// What CLOSE TRACK/SESSION does with each close function on each medium. CD-R/RW and DVD-R/RW
// close a session as the write-parameters page says (a next session allowed, or the disc
// finalized); a DVD-R DL in sequential recording holds one session, so its close finalizes.
// DVD+R (DL) ignores that page: 010b leaves the disc appendable and 101b/110b finalize it; so
// does BD-R with 010b and 110b. A DVD+RW's close functions stop its background format;
// media formatted for overwriting have no sessions to close.
#pragma once

#include <cstdint>

#include "targets/emulated_recorder.h"

namespace targets::detail {

enum class CloseAction {
    Refused,                // not a close function of this medium: 05/24/00
    CloseTrack,             // the open track
    CloseSessionAppendable, // the open session; a next one may follow
    Finalize,               // the open session, if any, and then the disc
    StopBackgroundFormat,   // DVD+RW: the format stops where it is
};

// `function` is the CDB's close function (byte 2, bits 2-0); `multiSessionPage` whether the
// write-parameters page asks for a next session (multi-session 11b).
CloseAction CloseActionFor(MediumKind kind, uint8_t function, bool multiSessionPage);

} // namespace targets::detail
