#include "burn_facts.h"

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
    return command.sense.size() > kAscqOffset && command.sense[kAscOffset] == kAscNotReady &&
           command.sense[kAscqOffset] == kAscqLongWriteInProgress;
}

bool PowerOnOrReset(const scsiport::CompletedCommand& command) {
    return command.sense.size() > kAscOffset && command.sense[kAscOffset] == kAscPowerOnOrReset;
}

// The bytes of a WRITE(10) that say which blocks it writes: the LBA (2-5) and the length (7-8).
std::vector<uint8_t> BlocksOf(const scsiport::CompletedCommand& command) {
    if (command.cdb.size() < 9)
        return {};
    return {command.cdb.begin() + 2, command.cdb.begin() + 9};
}

} // namespace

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

void UnitFacts::completed(const scsiport::CompletedCommand& command) {
    if (command.cdb.empty())
        return;
    const uint8_t opcode = command.cdb[0];
    if (opcode != kWrite10 && opcode != kTestUnitReady)
        return;
    std::lock_guard lock(mutex_);
    Unit& unit = units_[command.unit];
    if (opcode == kTestUnitReady) {
        if (unit.recovering && LongWriteInProgress(command))
            ++unit.counts.unitReadyPolls;
        return;
    }
    const std::vector<uint8_t> blocks = BlocksOf(command);
    if (unit.recovering && *unit.recovering == blocks)
        ++unit.counts.chunkResends;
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

Recoveries UnitFacts::of(PDEVICE_OBJECT unit) const {
    std::lock_guard lock(mutex_);
    const auto it = units_.find(unit);
    return it == units_.end() ? Recoveries{} : it->second.counts;
}

} // namespace kilnar_host::detail
