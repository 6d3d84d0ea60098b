// The plug-and-play manager of the platform (modern C++; drivers never include this).
// It asks the SCSI port for its logical units, computes their hardware IDs, binds each to a
// driver, and drives add-device, start, stop and the removal steps through the I/O manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nt/ntddk.h"

namespace scsiport {
class ScsiBus;
}

namespace pnp {

enum class RemovalStep { QueryRemove, CancelRemove, Remove, SurpriseRemoval };
enum class StopStep { QueryStop, CancelStop, Stop };

// One device node: a physical device object from a bus, and the stack built on it.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<std::string> hardwareIds;
    std::string instancePath; // SCSI\CdRom&Ven_...\<n>
    PDRIVER_OBJECT driver = nullptr;
    bool added = false;
    bool started = false;
    bool removed = false;
    NTSTATUS lastStatus = STATUS_SUCCESS;
};

class PnpManager {
public:
    PnpManager();
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Enumerates the bus: a node for each logical unit not yet known, with its properties
    // (hardware IDs, compatible IDs, friendly name, location, ...). Returns the new nodes.
    std::vector<DeviceNode*> enumerate(scsiport::ScsiBus& bus);
    // Binds a node to a driver: AddDevice, then start (IRP_MN_START_DEVICE down the stack).
    NTSTATUS addAndStart(DeviceNode& node, PDRIVER_OBJECT driver);
    // AddDevice alone: the stack exists and its device can be opened, but it is not started.
    NTSTATUS add(DeviceNode& node, PDRIVER_OBJECT driver);
    NTSTATUS start(DeviceNode& node);
    NTSTATUS stop(DeviceNode& node, StopStep step);
    // Sends one removal step to the stack. QueryRemove that fails is followed by
    // CancelRemove, as the real manager does. Remove tears the stack down (the FDO is deleted
    // by its driver/class library) and leaves the node without stack.
    NTSTATUS remove(DeviceNode& node, RemovalStep step);
    // Surprise removal followed by remove, as when a unit disappears from its bus.
    NTSTATUS unplug(DeviceNode& node);
    // Removes every started stack (at host shutdown / test teardown).
    void removeAll();

    std::vector<DeviceNode*> nodes();
    DeviceNode* findByPdo(PDEVICE_OBJECT pdo);

    // The FDO on top of a node's stack, or NULL.
    static PDEVICE_OBJECT topOf(const DeviceNode& node);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pnp
