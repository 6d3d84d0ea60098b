// Helpers that targets use to build their answers.
#include "scsiport/target.h"

namespace scsiport {

namespace {
constexpr uint8_t kSenseCurrentFixed = 0x70;
constexpr uint8_t kSenseAdditionalLength = 10; // bytes 8..17 of the 18-byte fixed format
constexpr uint8_t kCheckCondition = 0x02;
} // namespace

std::array<uint8_t, 18> MakeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::array<uint8_t, 18> sense{};
    sense[0] = kSenseCurrentFixed;
    // The sense key is the low half of this byte; the upper bits are separate flags and stay
    // clear.
    sense[2] = key & 0x0F;
    sense[7] = kSenseAdditionalLength;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// Pass the full requested length for a success: ExecuteScsiSrb() reports any other count as a data
// overrun.
ScsiOutcome Good(uint32_t bytesMoved) {
    ScsiOutcome outcome;
    outcome.bytesMoved = bytesMoved;
    return outcome;
}

ScsiOutcome CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    ScsiOutcome outcome;
    outcome.status = kCheckCondition;
    outcome.sense = MakeSense(key, asc, ascq);
    // Without this flag neither the SRB nor the observer receives the sense bytes.
    outcome.senseValid = true;
    return outcome;
}

ScsiOutcome TransportFailed(TransportFailure failure) {
    ScsiOutcome outcome;
    outcome.failure = failure;
    return outcome;
}

} // namespace scsiport
