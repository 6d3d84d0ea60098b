// One rule of a recorder's fault script: which commands it matches and how it answers them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "scsiport/target.h"
#include "targets/sense_codes.h"

namespace targets {

struct FaultRule {
    enum class Action {
        CheckCondition, // CHECK CONDITION with `sense`; the command does not run
        Transport,      // an SRB-level failure (`failure`); the command does not run
        ShortTransfer,  // the command runs with its data cut to `bytes`, and reports what moved
        Delay,          // the command waits `delay` of device time, then runs
        // The command runs, then its outcome is lost below the SCSI level (`failure`), as when
        // a connection drops after the unit executed the command: the host cannot tell that
        // it ran.
        StatusLost,
    };

    // Matching. No opcode matches any command; an LBA range matches a READ(10)/WRITE(10)
    // whose blocks overlap [firstLba, lastLba] (commands without an LBA never match it).
    std::optional<uint8_t> opcode;
    std::optional<int64_t> firstLba;
    std::optional<int64_t> lastLba;
    // The rule answers from its nth matching command on (1 = the first), `times` commands
    // in all (kForever: without end).
    uint32_t nth = 1;
    uint32_t times = 1;

    Action action = Action::CheckCondition;
    SenseCode sense = sense::kNoSense;
    scsiport::TransportFailure failure = scsiport::TransportFailure::None;
    uint32_t bytes = 0;
    std::chrono::milliseconds delay{0};

    static constexpr uint32_t kForever = UINT32_MAX;

    static FaultRule checkCondition(uint8_t opcode, SenseCode code, uint32_t times = 1);
    static FaultRule transport(uint8_t opcode, scsiport::TransportFailure failure,
                               uint32_t times = 1);
    static FaultRule shortTransfer(uint8_t opcode, uint32_t bytes, uint32_t times = 1);
    static FaultRule delayed(uint8_t opcode, std::chrono::milliseconds delay, uint32_t times = 1);
    static FaultRule statusLost(uint8_t opcode, scsiport::TransportFailure failure,
                                uint32_t times = 1);
    // The next `count` TEST UNIT READY commands answer NOT READY / LONG WRITE IN PROGRESS.
    static FaultRule longWriteInProgress(uint32_t count);

    // Builder steps for the matching fields.
    FaultRule& lbas(int64_t first, int64_t last) {
        firstLba = first;
        lastLba = last;
        return *this;
    }
    FaultRule& from(uint32_t occurrence) {
        nth = occurrence;
        return *this;
    }
};

} // namespace targets
