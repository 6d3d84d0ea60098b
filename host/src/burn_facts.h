// What the burn records say a job's recorder went through, counted from the commands the SCSI
// port saw each unit run (never from the driver's trace, whose lines are for people and may
// be reworded). The port tells the book of every command; the book takes a unit's counts when
// a job starts and the difference later.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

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

// Every unit's counts, each under a lock of its own: the commands of one unit come one at a
// time from its queue, so a command of one recorder never waits for another recorder's. The
// list of units is read under a shared lock and changes only when a unit is first seen.
class UnitFacts final : public scsiport::CommandObserver {
public:
    void completed(const scsiport::CompletedCommand& command) override;
    // The counts of `unit` (its PDO) so far; zero for a unit not seen yet.
    [[nodiscard]] Recoveries of(PDEVICE_OBJECT unit) const;

private:
    // The LBA and transfer length bytes of a WRITE(10) (CDB bytes 2-8).
    using WriteBlocks = std::array<uint8_t, 7>;
    struct Unit {
        mutable std::mutex mutex; // guards the fields below
        Recoveries counts;
        // The blocks of the last WRITE(10) that a recoverable condition ended; empty once
        // another WRITE has been sent.
        std::optional<WriteBlocks> recovering;
    };
    Unit& unitOf(PDEVICE_OBJECT pdo);

    mutable std::shared_mutex unitsMutex_; // guards units_ (the map, not the units)
    std::map<PDEVICE_OBJECT, std::unique_ptr<Unit>> units_;
};

} // namespace kilnar_host::detail
