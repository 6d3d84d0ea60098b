// The plug-and-play manager: device nodes for a bus's logical units, and the plug-and-play
// requests that build and tear down the stacks on them.
#include "classpnp/pnp.h"

#include <mutex>

#include "class_internal.h"
#include "nt/acting_as_system.h"
#include "nt/system.h"
#include "pnp_properties.h"

namespace pnp {

// Nodes are held by unique_ptr, so the raw pointers given out by enumerate, nodes and findByPdo
// survive growth of the vector. No method here erases a node, so they stay valid as long as the
// manager lives.
struct PnpManager::Impl {
    mutable std::mutex mutex; // guards the node list (not the nodes' fields)
    std::vector<std::unique_ptr<DeviceNode>> nodes;
};

namespace {

// Sends one plug-and-play request to the top of the node's stack and waits for it. The
// request starts out STATUS_NOT_SUPPORTED, as the real manager's do.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    // The reference keeps the top device object alive while a remove request takes the stack
    // apart; it is dropped on both ways out.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = nullptr;
    {
        // The scope covers only the allocation. The drivers' own calls while they handle the
        // request run outside it and count as theirs.
        nt::ActingAsSystemScope kernel; // not the class library's own request
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    // Asked for on success, error and cancel, so the event is signalled however the request ends.
    // The packet has to remain ours after completion, because its status is read and it is freed
    // below.
    IoSetCompletionRoutine(irp, classpnp::SignalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Taken from the packet because IoCallDriver may have answered only STATUS_PENDING, and read
    // before IoFreeIrp gives the packet up.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// The stack is gone: the node keeps its PDO and properties, nothing else.
void Dismantled(DeviceNode& node) {
    // With added cleared, start, stop and remove refuse the node until a new add succeeds.
    node.added = false;
    node.started = false;
    node.removed = true;
}

} // namespace

PnpManager::PnpManager() : impl_(std::make_unique<Impl>()) {}

// Runs while impl_ still exists, since members are destroyed after the destructor's body;
// removeAll needs the node list.
PnpManager::~PnpManager() {
    removeAll();
}

// Returns only the nodes made by this call. A unit whose PDO already has a node is skipped, so a
// second call on an unchanged bus returns an empty list.
std::vector<DeviceNode*> PnpManager::enumerate(scsiport::ScsiBus& bus) {
    std::vector<DeviceNode*> found;
    for (const auto& unit : bus.units()) {
        if (!unit.present || findByPdo(unit.pdo))
            continue;
        auto node = std::make_unique<DeviceNode>();
        node->pdo = unit.pdo;
        node->hardwareIds = scsiport::ScsiBus::hardwareIds(unit.identity);
        node->instancePath = detail::InstancePath(unit);
        // Path and properties are recorded before the node enters the list or is returned, so they
        // are in place when a driver's AddDevice runs on this PDO.
        nt::System::current().setInstancePath(unit.pdo, node->instancePath);
        detail::RecordProperties(unit, node->hardwareIds);
        found.push_back(node.get());
        // Locked only for the insertion: findByPdo above takes the same non-recursive mutex, and
        // holding it across the loop would deadlock.
        std::lock_guard lock(impl_->mutex);
        impl_->nodes.push_back(std::move(node));
    }
    return found;
}

// A failed start has already torn the stack down, so the caller must add the node again before
// another start.
NTSTATUS PnpManager::addAndStart(DeviceNode& node, PDRIVER_OBJECT driver) {
    const NTSTATUS status = add(node, driver);
    return NT_SUCCESS(status) ? start(node) : status;
}

// Accepts a fresh node or one that was dismantled earlier. Each return also stores its status in
// lastStatus.
NTSTATUS PnpManager::add(DeviceNode& node, PDRIVER_OBJECT driver) {
    if (node.added)
        return node.lastStatus = STATUS_INVALID_DEVICE_STATE;
    if (!driver || !driver->DriverExtension || !driver->DriverExtension->AddDevice)
        return node.lastStatus = STATUS_INVALID_DEVICE_REQUEST;
    node.driver = driver;
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, node.pdo);
    if (!NT_SUCCESS(status))
        return node.lastStatus = status;
    // A driver may report success and still have made no device (its claim failed).
    if (IoGetAttachedDevice(node.pdo) == node.pdo)
        return node.lastStatus = STATUS_NO_SUCH_DEVICE;
    node.added = true;
    node.removed = false;
    return node.lastStatus = STATUS_SUCCESS;
}

// On failure the caller gets the status of the start request; the result of the removal that
// follows is dropped so that it can't hide the cause.
NTSTATUS PnpManager::start(DeviceNode& node) {
    if (!node.added)
        return node.lastStatus = STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = SendPnp(node.pdo, IRP_MN_START_DEVICE);
    node.lastStatus = status;
    if (NT_SUCCESS(status)) {
        node.started = true;
        return status;
    }
    // A stack that cannot start is torn down.
    (void)SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
    Dismantled(node);
    return status;
}

// The order of steps is left to the caller; only added is checked. Of the three steps only a
// successful Stop clears started.
NTSTATUS PnpManager::stop(DeviceNode& node, StopStep step) {
    if (!node.added)
        return node.lastStatus = STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    switch (step) {
    case StopStep::QueryStop:
        status = SendPnp(node.pdo, IRP_MN_QUERY_STOP_DEVICE);
        // Drivers in the stack may have agreed before another one refused, and the cancel lets
        // them resume. The query's own status is still what is returned.
        if (!NT_SUCCESS(status))
            (void)SendPnp(node.pdo, IRP_MN_CANCEL_STOP_DEVICE);
        break;
    case StopStep::CancelStop:
        status = SendPnp(node.pdo, IRP_MN_CANCEL_STOP_DEVICE);
        break;
    case StopStep::Stop:
        status = SendPnp(node.pdo, IRP_MN_STOP_DEVICE);
        if (NT_SUCCESS(status))
            node.started = false;
        break;
    }
    return node.lastStatus = status;
}

NTSTATUS PnpManager::remove(DeviceNode& node, RemovalStep step) {
    if (!node.added)
        return node.lastStatus = STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    switch (step) {
    case RemovalStep::QueryRemove:
        status = SendPnp(node.pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status))
            (void)SendPnp(node.pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        break;
    case RemovalStep::CancelRemove:
        status = SendPnp(node.pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        break;
    case RemovalStep::SurpriseRemoval:
        status = SendPnp(node.pdo, IRP_MN_SURPRISE_REMOVAL);
        // Cleared whatever the request returned, because the hardware is already gone. added stays
        // set, so the Remove step that must follow is still accepted.
        node.started = false;
        break;
    case RemovalStep::Remove:
        status = SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE);
        Dismantled(node);
        break;
    }
    return node.lastStatus = status;
}

// Surprise removal leaves added set, so the test below is true only for a node that was not added
// on entry; its refusal is then returned. Otherwise the final removal's status counts.
NTSTATUS PnpManager::unplug(DeviceNode& node) {
    const NTSTATUS surprise = remove(node, RemovalStep::SurpriseRemoval);
    if (!node.added)
        return surprise;
    return remove(node, RemovalStep::Remove);
}

// Works on the copy from nodes(), so the mutex is not held while requests run through the drivers.
void PnpManager::removeAll() {
    for (DeviceNode* node : nodes())
        if (node->added)
            (void)remove(*node, RemovalStep::Remove);
}

std::vector<DeviceNode*> PnpManager::nodes() {
    std::lock_guard lock(impl_->mutex);
    std::vector<DeviceNode*> result;
    for (const auto& node : impl_->nodes)
        result.push_back(node.get());
    return result;
}

DeviceNode* PnpManager::findByPdo(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& node : impl_->nodes)
        if (node->pdo == pdo)
            return node.get();
    return nullptr;
}

// Null means that no device is attached above the PDO. No reference is taken, so the result is
// good only while the stack stays up.
PDEVICE_OBJECT PnpManager::topOf(const DeviceNode& node) {
    if (!node.pdo)
        return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDevice(node.pdo);
    return top == node.pdo ? nullptr : top;
}

} // namespace pnp
