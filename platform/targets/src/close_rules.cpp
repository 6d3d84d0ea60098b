/*
 * Turns a close function code and a medium kind into the one action to take, without keeping
 * state. Kinds with a full rule set return from inside the switch; those that break out of it
 * share the last line, where the track close is still accepted and other codes are refused.
 */
#include "close_rules.h"

namespace targets::detail {

namespace {
constexpr uint8_t kStopBackgroundFormat = 0b000;
constexpr uint8_t kCloseTrack = 0b001;
constexpr uint8_t kCloseSession = 0b010;
constexpr uint8_t kStopCompatible = 0b011;
constexpr uint8_t kFinalizeMinimalRadius = 0b101;
constexpr uint8_t kFinalize = 0b110;
} // namespace

CloseAction CloseActionFor(MediumKind kind, uint8_t function, bool multiSessionPage) {
    switch (kind) {
    case MediumKind::DvdPlusRw:
        // Quick stop, stop with the lead-out written, and the compatible stop all leave a
        // disc formatted as far as the format came.
        return function == kStopBackgroundFormat || function == kCloseSession ||
                       function == kStopCompatible
                   ? CloseAction::StopBackgroundFormat
                   : CloseAction::Refused;
    case MediumKind::BdRe:
        return CloseAction::Refused;
    case MediumKind::DvdPlusR:
    case MediumKind::DvdPlusRDl:
        switch (function) {
        case kCloseTrack:
            return CloseAction::CloseTrack;
        case kCloseSession:
            return CloseAction::CloseSessionAppendable;
        case kFinalizeMinimalRadius: // a recorded disc has no radius to spare here: as 110b
        case kFinalize:
            return CloseAction::Finalize;
        default:
            return CloseAction::Refused;
        }
    // Unlike on DVD+R, 101b is refused here.
    case MediumKind::BdR:
        switch (function) {
        case kCloseTrack:
            return CloseAction::CloseTrack;
        case kCloseSession:
            return CloseAction::CloseSessionAppendable;
        case kFinalize:
            return CloseAction::Finalize;
        default:
            return CloseAction::Refused;
        }
    // Breaks out instead of refusing, so that 001b still reaches the track close at the end.
    case MediumKind::DvdMinusRDl:
        if (function == kCloseSession)
            return CloseAction::Finalize;
        break;
    // A kind without a case of its own lands here, so one added to MediumKind silently takes these
    // rules. 110b is refused for them; finalizing goes through 010b with multiSessionPage false.
    default:
        if (function == kCloseSession)
            return multiSessionPage ? CloseAction::CloseSessionAppendable : CloseAction::Finalize;
        break;
    }
    return function == kCloseTrack ? CloseAction::CloseTrack : CloseAction::Refused;
}

} // namespace targets::detail
