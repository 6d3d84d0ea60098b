// What the burn records say a job's recorder went through, counted from the commands the SCSI
// port saw each unit run (never from the driver's trace, whose lines are for people and may
// be reworded). The port tells the book of every command; the book takes a unit's counts when
// a job starts and the difference later.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "scsiport/command_observer.h"

namespace kilnar_host::detail {

// A unit's recoveries, since it was first seen.
struct Recoveries {
    // WRITE(10) answered LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS (02/04/08).
    uint64_t longWriteInProgress = 0;
    // WRITE(10) answered with a power-on or reset unit attention (ASC 29).
    uint64_t resets = 0;
    // WRITE(10) ended by a bus reset below the SCSI level.
    uint64_t busResets = 0;
    // WRITE(10) of the same blocks as the WRITE before it, which one of the above ended.
    uint64_t chunkResends = 0;
    // TEST UNIT READY answered 02/04/08 between such a WRITE and the next WRITE: the polls
    // of a unit still busy with its write.
    uint64_t unitReadyPolls = 0;

    [[nodiscard]] Recoveries since(const Recoveries& start) const;
    [[nodiscard]] nlohmann::json toJson() const;
};

class UnitFacts final : public scsiport::CommandObserver {
public:
    void completed(const scsiport::CompletedCommand& command) override;
    // The counts of `unit` (its PDO) so far; zero for a unit not seen yet.
    [[nodiscard]] Recoveries of(PDEVICE_OBJECT unit) const;

private:
    struct Unit {
        Recoveries counts;
        // The LBA and length bytes of the last WRITE(10) that a recoverable condition ended;
        // empty once another WRITE has been sent.
        std::optional<std::vector<uint8_t>> recovering;
    };
    mutable std::mutex mutex_; // guards units_
    std::map<PDEVICE_OBJECT, Unit> units_;
};

} // namespace kilnar_host::detail
