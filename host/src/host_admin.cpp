// Administration while the host runs: units plugged and unplugged, plug-and-play steps, fault
// scripts. Each change runs under adminMutex_, so they happen one at a time; the device table
// itself is locked only for its looks and changes, not while plug and play waits on the driver.
#include <algorithm>
#include <cstdio>

#include "kilnar_host/host.h"

namespace kilnar_host {
namespace {

// The cast to unsigned makes a failure status print as its plain eight digits, so 0xC000000D comes
// out as "0xC000000D"; with its terminator that takes 11 of the 16 characters.
std::string Hex(NTSTATUS status) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    return text;
}

using AdminResult = Host::AdminResult;

// The answer once down_ is set. tearDown sets it under both adminMutex_ and devicesMutex_ and
// keeps the first until it ends, so a method may test down_ under either one.
AdminResult ShuttingDown() {
    return {STATUS_DEVICE_DOES_NOT_EXIST, "the host is shutting down"};
}

AdminResult NoSuchTarget(std::string_view target) {
    return {STATUS_OBJECT_NAME_NOT_FOUND, "no device named \"" + std::string(target) + "\""};
}

// The kind picks the plug-and-play call in pnpStep, and with it which of removal and stop is read;
// the other is only a filler.
enum class StepKind { Removal, Stop, Start };
struct Step {
    std::string_view name;
    StepKind kind;
    pnp::RemovalStep removal;
    pnp::StopStep stop;
};
// The message for an unknown step in pnpStep spells these names out again, so a change here needs
// one there.
constexpr Step kSteps[] = {
    {"query-remove", StepKind::Removal, pnp::RemovalStep::QueryRemove, {}},
    {"cancel-remove", StepKind::Removal, pnp::RemovalStep::CancelRemove, {}},
    {"remove", StepKind::Removal, pnp::RemovalStep::Remove, {}},
    {"surprise-remove", StepKind::Removal, pnp::RemovalStep::SurpriseRemoval, {}},
    {"query-stop", StepKind::Stop, {}, pnp::StopStep::QueryStop},
    {"cancel-stop", StepKind::Stop, {}, pnp::StopStep::CancelStop},
    {"stop", StepKind::Stop, {}, pnp::StopStep::Stop},
    {"start", StepKind::Start, {}, {}},
};

} // namespace

Host::AdminResult Host::plug(std::string_view tomlFragment) {
    std::lock_guard admin(adminMutex_);
    if (down_)
        return ShuttingDown();
    // A failed device's name is free for the plug that brings its unit.
    std::vector<std::string> taken;
    for (const Device& device : devices_)
        if (device.error.empty())
            taken.push_back(device.config.name);
    std::vector<Device> made;
    try {
        for (const DeviceConfig& config : ParseDeviceTables(tomlFragment, "plug", taken))
            made.push_back(makeDevice(config));
    } catch (const ConfigError& error) {
        return {STATUS_INVALID_PARAMETER, error.what()};
    } catch (const HostError& error) {
        return {STATUS_UNSUCCESSFUL, error.what()};
    }
    {
        std::lock_guard lock(devicesMutex_);
        std::erase_if(devices_, [&](const Device& failed) {
            return !failed.error.empty() &&
                   std::any_of(made.begin(), made.end(), [&](const Device& device) {
                       return device.config.name == failed.config.name;
                   });
        });
    }
    const size_t first = devices_.size();
    const std::vector<std::string> unplaced = attachLocked(std::move(made), false);
    AdminResult result;
    for (const std::string& name : unplaced) {
        result.status = STATUS_INSUFFICIENT_RESOURCES;
        result.message += (result.message.empty() ? "" : "; ") + name + ": the bus has no room";
    }
    std::lock_guard lock(devicesMutex_);
    const auto views = viewsLocked();
    for (size_t i = first; i < devices_.size(); i++) {
        const Device& device = devices_[i];
        std::string name;
        for (const auto& view : views)
            if (view.target == device.config.name)
                name = view.name;
        if (!result.message.empty())
            result.message += "; ";
        result.message += "plugged " + device.config.name;
        if (device.startStatus == STATUS_SUCCESS) {
            result.message +=
                " as " + (name.empty() ? std::string("a unit without a stack") : name);
        } else {
            result.message += ", its start failed with " + Hex(device.startStatus);
            if (result.status == STATUS_SUCCESS)
                result.status = device.startStatus;
        }
    }
    return result;
}

Host::AdminResult Host::unplug(std::string_view target) {
    std::lock_guard admin(adminMutex_);
    if (down_)
        return ShuttingDown();
    Device* device = findTargetLocked(target);
    if (device == nullptr)
        return NoSuchTarget(target);
    // The hardware goes first, as when a cable is pulled; plug and play then learns of it.
    // The unit stays listed on the bus as gone until the host stops. A failed device has none.
    if (device->pdo != nullptr)
        bus_->unplug(device->pdo);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->node != nullptr && device->node->added)
        status = pnp_->unplug(*device->node);
    const std::string name = device->config.name;
    std::lock_guard lock(devicesMutex_);
    devices_.erase(devices_.begin() + (device - devices_.data()));
    publishNodesLocked();
    return {STATUS_SUCCESS, "unplugged " + name + " (removal " + Hex(status) + ")"};
}

Host::AdminResult Host::pnpStep(std::string_view name, std::string_view stepName) {
    const Step* step = nullptr;
    for (const Step& candidate : kSteps)
        if (candidate.name == stepName)
            step = &candidate;
    if (step == nullptr)
        return {STATUS_INVALID_PARAMETER,
                "unknown step \"" + std::string(stepName) +
                    "\" (query-remove, cancel-remove, remove, surprise-remove, query-stop, "
                    "cancel-stop, stop or start)"};
    std::lock_guard admin(adminMutex_);
    if (down_)
        return ShuttingDown();
    // The pointer outlives the inner lock because the table changes only under adminMutex_, held
    // to the end. devicesMutex_ is let go so that devices() can still answer while a step waits on
    // the driver.
    Device* device = nullptr;
    {
        std::lock_guard lock(devicesMutex_);
        device = findLocked(name);
    }
    if (device == nullptr)
        return {STATUS_OBJECT_NAME_NOT_FOUND, "no device \"" + std::string(name) + "\""};
    if (device->node == nullptr)
        return {STATUS_INVALID_DEVICE_STATE,
                device->config.name + " is not known to plug and play"};
    pnp::DeviceNode& node = *device->node;
    NTSTATUS status = STATUS_SUCCESS;
    switch (step->kind) {
    case StepKind::Removal:
        status = pnp_->remove(node, step->removal);
        break;
    case StepKind::Stop:
        status = pnp_->stop(node, step->stop);
        break;
    // The braces end this case's lock before the one after the switch takes the same mutex.
    case StepKind::Start: {
        // A stopped stack starts again; a removed unit gets a new stack, as on re-enumeration.
        status = node.added ? pnp_->start(node) : startBoundLocked(*device);
        std::lock_guard lock(devicesMutex_);
        device->startStatus = status;
        publishNodesLocked();
        // A bare unit also comes back from startBoundLocked as STATUS_SUCCESS; only its empty
        // service tells that nothing was started.
        if (device->service.empty())
            return {STATUS_NO_SUCH_DEVICE, device->config.name + " has no driver to start"};
        break;
    }
    }
    {
        // Copies the node's added, started and removed flags into the entries that devices() hands
        // out, also after a step that failed.
        std::lock_guard lock(devicesMutex_);
        publishNodesLocked();
    }
    return {status, std::string(step->name) + " " + device->config.name + ": " + Hex(status)};
}

// Does not take adminMutex_, so rules can be set while a plug or a removal is under way. The
// shared pointer keeps the recorder alive if its device is unplugged meanwhile.
Host::AdminResult Host::setFaults(std::string_view target, std::vector<targets::FaultRule> rules) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    // Counted before the move, which may leave rules empty.
    const size_t count = rules.size();
    recorder->setFaults(std::move(rules));
    return {STATUS_SUCCESS, std::string(target) + ": " + std::to_string(count) +
                                (count == 1 ? " fault rule" : " fault rules")};
}

Host::AdminResult Host::clearFaults(std::string_view target) {
    std::shared_ptr<targets::EmulatedRecorder> recorder;
    AdminResult found = recorderOf(target, recorder);
    if (!recorder)
        return found;
    recorder->clearFaults();
    return {STATUS_SUCCESS, std::string(target) + ": no fault rules"};
}

// A set recorder is the sign of success, which the callers test instead of the status; they must
// therefore pass an empty pointer.
Host::AdminResult Host::recorderOf(std::string_view target,
                                   std::shared_ptr<targets::EmulatedRecorder>& recorder) const {
    std::lock_guard lock(devicesMutex_);
    if (down_)
        return ShuttingDown();
    for (const Device& device : devices_) {
        if (device.config.name != target)
            continue;
        // A disk or a transport unit of that name ends the search with its own error, so the
        // caller learns that the device exists but takes no fault rules.
        if (!device.recorder)
            return {STATUS_INVALID_DEVICE_REQUEST, std::string(target) + " is an " +
                                                       std::string(KindName(device.config.kind)) +
                                                       ", not an emulated recorder"};
        recorder = device.recorder;
        return {};
    }
    return NoSuchTarget(target);
}

} // namespace kilnar_host
