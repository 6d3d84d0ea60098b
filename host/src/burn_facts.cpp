/*
 * Sorts each completed WRITE(10) of a unit into at most one kind of recovery and links it to what
 * follows. A recoverable ending leaves the write's block bytes in `recovering`; until the next
 * WRITE(10), busy TEST UNIT READY answers count as polls, and that next write counts as a resend
 * if its bytes match. Other opcodes change nothing. Readers copy the counts with of() and subtract
 * an earlier copy with since().
 */
#include "burn_facts.h"

#include <algorithm>

namespace kilnar_host::detail {
namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kAscNotReady = 0x04;
constexpr uint8_t kAscqLongWriteInProgress = 0x08;
constexpr uint8_t kAscPowerOnOrReset = 0x29;
constexpr size_t kAscOffset = 12;
constexpr size_t kAscqOffset = 13;

bool LongWriteInProgress(const scsiport::CompletedCommand& command) {
    // Fixed-format sense: both bytes must be present, so sense shorter than 14 bytes never
    // matches.
    return command.sense.size() > kAscqOffset && command.sense[kAscOffset] == kAscNotReady &&
           command.sense[kAscqOffset] == kAscqLongWriteInProgress;
}

bool PowerOnOrReset(const scsiport::CompletedCommand& command) {
    return command.sense.size() > kAscOffset && command.sense[kAscOffset] == kAscPowerOnOrReset;
}

// The bytes of a WRITE(10) that say which blocks it writes: the LBA (2-5) and the length (7-8).
std::optional<std::array<uint8_t, 7>> BlocksOf(const scsiport::CompletedCommand& command) {
    std::array<uint8_t, 7> blocks{};
    // Nine bytes are enough, as the last one copied is byte 8; byte 6 is copied and compared too.
    if (command.cdb.size() < 2 + blocks.size())
        return std::nullopt;
    std::copy_n(command.cdb.begin() + 2, blocks.size(), blocks.begin());
    return blocks;
}

} // namespace

// `start` must be an earlier copy of the same unit's counts: the fields are unsigned and would
// wrap below zero.
Recoveries Recoveries::since(const Recoveries& start) const {
    Recoveries d;
    d.longWriteInProgress = longWriteInProgress - start.longWriteInProgress;
    d.resets = resets - start.resets;
    d.busResets = busResets - start.busResets;
    d.chunkResends = chunkResends - start.chunkResends;
    d.unitReadyPolls = unitReadyPolls - start.unitReadyPolls;
    return d;
}

nlohmann::json Recoveries::toJson() const {
    return {{"longWriteInProgress", longWriteInProgress},
            {"resets", resets},
            {"busResets", busResets},
            {"chunkResends", chunkResends},
            {"unitReadyPolls", unitReadyPolls}};
}

UnitFacts::Unit& UnitFacts::unitOf(PDEVICE_OBJECT pdo) {
    {
        std::shared_lock lock(unitsMutex_);
        const auto it = units_.find(pdo);
        if (it != units_.end())
            return *it->second;
    }
    std::unique_lock lock(unitsMutex_);
    // Another thread may have added the unit between the two locks, so an existing entry is kept.
    // Entries are never erased, which keeps the returned reference valid after the lock is
    // released.
    std::unique_ptr<Unit>& unit = units_[pdo];
    if (!unit)
        unit = std::make_unique<Unit>();
    return *unit;
}

void UnitFacts::completed(const scsiport::CompletedCommand& command) {
    if (command.cdb.empty())
        return;
    const uint8_t opcode = command.cdb[0];
    if (opcode != kWrite10 && opcode != kTestUnitReady)
        return;
    Unit& unit = unitOf(command.unit);
    std::lock_guard lock(unit.mutex);
    if (opcode == kTestUnitReady) {
        if (unit.recovering && LongWriteInProgress(command))
            ++unit.counts.unitReadyPolls;
        return;
    }
    const std::optional<WriteBlocks> blocks = BlocksOf(command);
    // The first test matters: two empty optionals compare equal. A write of LBA 256, length 32,
    // ended by 02/04/08 and sent again with those values adds one.
    if (unit.recovering && unit.recovering == blocks)
        ++unit.counts.chunkResends;
    // Cleared before this write is judged, so a resend that succeeds ends the recovery and one
    // that fails again starts a new one.
    unit.recovering.reset();
    bool recoverable = true;
    if (command.srbStatus == SRB_STATUS_BUS_RESET)
        ++unit.counts.busResets;
    else if (LongWriteInProgress(command))
        ++unit.counts.longWriteInProgress;
    else if (PowerOnOrReset(command))
        ++unit.counts.resets;
    else
        recoverable = false;
    if (recoverable)
        unit.recovering = blocks;
}

Recoveries UnitFacts::of(PDEVICE_OBJECT pdo) const {
    std::shared_lock lock(unitsMutex_);
    const auto it = units_.find(pdo);
    if (it == units_.end())
        return Recoveries{};
    // Taken while the map lock is held; completed() has released the map lock before it takes this
    // one, so the two cannot deadlock.
    std::lock_guard unitLock(it->second->mutex);
    return it->second->counts;
}

} // namespace kilnar_host::detail
