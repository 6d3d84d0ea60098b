/*
 * Maps a close function and medium kind to the action to carry out, keeping no state; whatever it
 * does not recognise is refused.
 */
#include "close_rules.h"

namespace targets::detail {

namespace {
constexpr uint8_t kCloseTrack = 0b001;
constexpr uint8_t kCloseSession = 0b010;
constexpr uint8_t kFinalizeMinimalRadius = 0b101;
constexpr uint8_t kFinalize = 0b110;
} // namespace

CloseAction CloseActionFor(MediumKind kind, uint8_t function, bool multiSessionPage) {
    if (function == kCloseTrack)
        return CloseAction::CloseTrack;
    if (kind == MediumKind::DvdPlusR) {
        switch (function) {
        case kCloseSession:
            return CloseAction::CloseSessionAppendable;
        case kFinalizeMinimalRadius: // a single-layer disc has no radius to spare: as 110b
        case kFinalize:
            return CloseAction::Finalize;
        default:
            return CloseAction::Refused;
        }
    }
    // For the other media the page decides: 010b finalizes unless it asks for a next session. 101b
    // and 110b are refused here.
    if (function == kCloseSession)
        return multiSessionPage ? CloseAction::CloseSessionAppendable : CloseAction::Finalize;
    return CloseAction::Refused;
}

} // namespace targets::detail
