// The bus: its port driver object and its logical units.
#include <algorithm>
#include <mutex>

#include "logical_unit.h"
#include "nt/system.h"
#include "pdo_dispatch.h"

namespace scsiport {

using detail::LogicalUnit;

// The bus mutex is taken first and a unit's own mutex_ inside it, as in unplug() and units().
// LogicalUnit never takes the bus mutex, which keeps that order free of deadlock.
struct ScsiBus::Impl {
    Impl(uint8_t port, AdapterLimits limits) : port(port), limits(limits) {}

    // Call with the mutex held and keep it while using the result: destroyUnit() may free the unit
    // once it is released. A PDO that is not on this bus gives null.
    LogicalUnit* find(PDEVICE_OBJECT pdo) const {
        for (const auto& unit : units)
            if (unit->pdo() == pdo)
                return unit.get();
        return nullptr;
    }
    // The port is not compared, since plug() gives every unit the bus's own. An unplugged unit
    // still holds its address until destroyUnit() removes it.
    bool addressTaken(const UnitAddress& a) const {
        return std::any_of(units.begin(), units.end(), [&](const auto& unit) {
            const UnitAddress& b = unit->address();
            return a.path == b.path && a.target == b.target && a.lun == b.lun;
        });
    }

    const uint8_t port;
    const AdapterLimits limits;
    std::unique_ptr<nt::BuiltinDriver> driver; // outlives every unit (destroyed last)
    // Shared with each unit, so an observer set later also reaches units already plugged in.
    const std::shared_ptr<detail::ObserverSlot> observer = std::make_shared<detail::ObserverSlot>();

    mutable std::mutex mutex; // guards units and nextNumber
    std::vector<std::unique_ptr<LogicalUnit>> units;
    uint32_t nextNumber = 0; // unit numbers of PDO names are never reused
};

ScsiBus::ScsiBus(uint8_t port, AdapterLimits limits) : impl_(std::make_unique<Impl>(port, limits)) {
    impl_->driver = std::make_unique<nt::BuiltinDriver>("ScsiPort" + std::to_string(port),
                                                        detail::InitializePortDriver);
}

ScsiBus::~ScsiBus() {
    std::vector<std::unique_ptr<LogicalUnit>> units;
    {
        std::lock_guard lock(impl_->mutex);
        // Taken out under the lock but destroyed after it, because a unit's destructor waits for
        // its running command and joins its threads.
        units.swap(impl_->units);
    }
    units.clear(); // stops each queue thread and deletes each PDO
    impl_->driver.reset();
}

PDEVICE_OBJECT ScsiBus::plug(std::shared_ptr<ScsiTarget> target, UnitAddress address) {
    if (!target || !impl_->driver->driverObject())
        return nullptr;
    std::lock_guard lock(impl_->mutex);
    address.port = impl_->port;
    // An address already in use on this bus moves on to the next free target id.
    for (int tries = 0; impl_->addressTaken(address); ++tries) {
        // Only the target id moves; path and lun stay. With targets 0 and 1 taken, a request for 0
        // ends at 2 after two steps. After 256 steps the plug fails.
        if (tries == 256)
            return nullptr;
        ++address.target;
    }
    // Still under the mutex, so two concurrent plugs cannot settle on the same address or number.
    auto unit = LogicalUnit::create(impl_->driver->driverObject(), impl_->limits, std::move(target),
                                    address, impl_->nextNumber, impl_->observer);
    if (!unit)
        return nullptr;
    ++impl_->nextNumber;
    // Read before the move, which leaves `unit` empty.
    PDEVICE_OBJECT pdo = unit->pdo();
    impl_->units.push_back(std::move(unit));
    return pdo;
}

// Only marks the unit: commands that start later end with a selection time-out, while one already
// running finishes normally. The PDO and its threads stay until destroyUnit().
void ScsiBus::unplug(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(impl_->mutex);
    if (LogicalUnit* unit = impl_->find(pdo))
        unit->markGone();
}

void ScsiBus::destroyUnit(PDEVICE_OBJECT pdo) {
    std::unique_ptr<LogicalUnit> doomed;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = std::find_if(impl_->units.begin(), impl_->units.end(),
                               [pdo](const auto& unit) { return unit->pdo() == pdo; });
        if (it == impl_->units.end())
            return;
        // Moved out first, so that the erase drops an empty pointer and the unit lives on in
        // `doomed` until the lock is released.
        doomed = std::move(*it);
        impl_->units.erase(it);
    }
    // Destroyed outside the lock: it joins the unit's queue thread.
}

std::vector<ScsiBus::Unit> ScsiBus::units() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Unit> result;
    for (const auto& unit : impl_->units)
        result.push_back({unit->pdo(), unit->address(), unit->identity(), unit->present()});
    return result;
}

uint8_t ScsiBus::port() const {
    return impl_->port;
}

const AdapterLimits& ScsiBus::limits() const {
    return impl_->limits;
}

// Sets the same flag as SRB_FUNCTION_CLAIM_DEVICE, but overwrites it without refusing a second
// claim.
void ScsiBus::setClaimed(PDEVICE_OBJECT pdo, bool claimed) {
    std::lock_guard lock(impl_->mutex);
    if (LogicalUnit* unit = impl_->find(pdo))
        unit->setClaimed(claimed);
}

bool ScsiBus::isClaimed(PDEVICE_OBJECT pdo) const {
    std::lock_guard lock(impl_->mutex);
    const LogicalUnit* unit = impl_->find(pdo);
    return unit && unit->claimed();
}

// A running command is only told to give up, not waited for; queued ones complete on the calling
// thread.
void ScsiBus::abortCommands() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& unit : impl_->units)
        unit->abortCommands();
}

bool ScsiBus::isQueueFrozen(PDEVICE_OBJECT pdo) const {
    std::lock_guard lock(impl_->mutex);
    const LogicalUnit* unit = impl_->find(pdo);
    return unit && unit->queueFrozen();
}

// Null ends the observation. The slot keeps earlier observers alive, so a unit that has just
// fetched one can still call it.
void ScsiBus::observe(std::shared_ptr<CommandObserver> observer) {
    impl_->observer->set(std::move(observer));
}

} // namespace scsiport
