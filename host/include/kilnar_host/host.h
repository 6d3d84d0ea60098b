// The host: plays the operating system for Kilnar inside this process. It boots a system root,
// loads the driver image, brings up a SCSI bus with the configured targets and lets plug and
// play bind and start each unit. Clients then open the device objects through nt::DeviceHandle.
// While it runs, an administrator may plug and unplug units, drive plug-and-play steps, change
// fault scripts and handle the discs of emulated recorders.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "classpnp/pnp.h"
#include "kilnar_host/host_config.h"
#include "nt/system.h"
#include "registry/registry.h"
#include "scsiport/bus.h"
#include "targets/emulated_disk.h"
#include "targets/emulated_recorder.h"

namespace kilnar_host {

class EventTexts;

// The boot failed; the message says which step.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The driver image a configuration names: its `driver`, relative paths taken from the root;
// without one, System32/drivers/Kilnar.sys under the root when it exists, else the build's.
[[nodiscard]] std::filesystem::path ResolveDriverImage(const HostConfig& config);

class Host {
public:
    // One configured device on the bus.
    struct Device {
        DeviceConfig config;
        std::shared_ptr<targets::EmulatedRecorder> recorder; // set for an emulated recorder
        std::shared_ptr<targets::EmulatedDisk> disk;         // set for an emulated disk
        std::shared_ptr<scsiport::ScsiTarget> transport;     // set for a real unit (iscsi, sg)
        PDEVICE_OBJECT pdo = nullptr;
        pnp::DeviceNode* node = nullptr;
        NTSTATUS startStatus = STATUS_SUCCESS; // of add-device and start
        // Why its unit could not be reached when it was configured or plugged (an sg node
        // that is absent, an iSCSI target that does not answer); "" when it was. Such a device
        // stays listed, without a unit on the bus, until a plug of its name replaces it.
        std::string error;
        std::string service;         // the driver's service it is bound to; "" while it has none
        nt::DeviceSecurity security; // who may open it; set on its PDO when it is plugged
        // What plug and play last said of the node, for readers that do not hold the
        // administration lock (the node's own fields change while a step runs).
        struct NodeSeen {
            bool added = false;
            bool started = false;
            bool removed = false;
            std::vector<std::string> hardwareIds;
        };
        NodeSeen seen;
    };

    // A record's text from the message files the registry names for its source, else from
    // the table of the image that wrote it.
    [[nodiscard]] std::string eventText(const nt::EventLog& log, const nt::EventRecord& record);

    // One device as a client sees it: the driver's device object and what the bus and plug
    // and play know about the unit under it.
    struct DeviceView {
        std::optional<unsigned> number; // N of \Device\VeVaveruN; unset when the driver has none
        std::string name;               // \Device\VeVaveruN, or "" when the unit has no stack
        std::string kind;               // recorder, cache-drive, device, or unbound
        std::string state; // started, added, removed, present, failed (see error), absent
        std::string link;               // interface link, or ""
        std::vector<std::string> hardwareIds;
        std::string vendor, product, revision;
        std::string target;     // the configured device's name
        std::string targetKind; // emulated-recorder, emulated-disk
        scsiport::UnitAddress address; // the unit's place on the bus
        uint32_t startStatus = 0;
        std::string error; // why the unit could not be reached, "" when it was
        // Real seconds a second of the unit's own time lasts: the host's time scale for an
        // emulated unit, 1 for a real one. Rates the unit reports are in its own time.
        double timeScale = 1.0;
        // Whether the driver's threads of the unit run in the host's real-time class, and when
        // the host asked for it and may not have it, why and what that risks.
        bool realTimePriorities = false;
        std::string realTimeNote;
    };

    // What an administrative operation ended with, and a line for the person who asked.
    struct AdminResult {
        NTSTATUS status = STATUS_SUCCESS;
        std::string message;
        uint32_t count = 0; // devices an update bound
    };

    // Boots. Throws HostError (after undoing what it did) when a step fails; a device whose
    // unit cannot be reached fails alone (it is listed with its error, the others serve). Only
    // one host, as only one nt::System, may exist in a process at a time.
    explicit Host(HostConfig config);
    ~Host(); // shuts down when shutdown() was not called
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Removes the devices through plug and play, unloads the driver, tears the bus down and
    // returns what the verifier found (empty when clean). Later calls return nothing.
    [[nodiscard]] std::vector<std::string> shutdown();

    [[nodiscard]] const HostConfig& config() const { return config_; }
    // Whether the driver's and the port's threads run in the host's real-time class; when
    // not, why and what that risks, for people ("" when they do).
    [[nodiscard]] bool realTimePriorities() const { return realTimeOn_; }
    [[nodiscard]] const std::string& realTimeNote() const { return realTimeNote_; }
    // Real-time priorities were asked for and the process may not have them.
    [[nodiscard]] bool realTimeRefused() const { return realTimeRefused_; }
    // A copy of the device list as it is now (devices come and go while the host runs).
    [[nodiscard]] std::vector<Device> devices() const;
    // Calls `visit` with the device list held still: no plug, unplug or plug-and-play step
    // runs meanwhile, so the nodes' fields may be read. `visit` must not call back into the
    // host's administrative operations.
    void visitDevices(const std::function<void(const std::vector<Device>&)>& visit) const;
    [[nodiscard]] nt::System& system() { return *system_; }
    [[nodiscard]] pnp::PnpManager& pnp() { return *pnp_; }
    [[nodiscard]] scsiport::ScsiBus& bus() { return *bus_; }
    // The image every device binds to; empty when the registry binds them.
    [[nodiscard]] const std::filesystem::path& driverImage() const { return driverImage_; }
    // The services whose driver images are loaded, in name order.
    [[nodiscard]] std::vector<std::string> loadedDrivers() const;
    // The device object on top of a configured device's stack, or NULL.
    [[nodiscard]] PDEVICE_OBJECT deviceObject(const Device& device) const;

    // The devices as clients see them, numbered devices first.
    [[nodiscard]] std::vector<DeviceView> deviceViews() const;
    // The object name of a device object (\Device\VeVaveruN), "" when it has none.
    [[nodiscard]] std::string deviceNameOf(PDEVICE_OBJECT object) const;
    // The view of the device whose stack `object` tops.
    [[nodiscard]] std::optional<DeviceView> viewOf(PDEVICE_OBJECT object) const;
    // DEVICE as a user writes it: \Device\VeVaveru0, VeVaveru0, 0, an interface link or a
    // configured device name. Returns the object name to open (the text itself when it names
    // nothing the host knows: an object name or a link is opened as given).
    [[nodiscard]] std::string resolve(std::string_view device) const;

    // Administration. Each is safe while clients use the devices; they run one at a time.
    // Plugs the devices of a TOML fragment of [[device]] tables and starts them; one may bear
    // the name of a device listed as failed, which it replaces once its unit is reached.
    [[nodiscard]] AdminResult plug(std::string_view tomlFragment);
    // The unit leaves the bus at once (its commands fail), then plug and play removes its
    // stack by surprise removal and removal.
    [[nodiscard]] AdminResult unplug(std::string_view target);
    // One plug-and-play step on a device (DEVICE as for resolve): query-remove, cancel-remove,
    // remove, surprise-remove, query-stop, cancel-stop, stop, start. Start after a removal
    // builds the stack again.
    [[nodiscard]] AdminResult pnpStep(std::string_view device, std::string_view step);
    // An emulated recorder's fault script: replaced by `rules`, or emptied.
    [[nodiscard]] AdminResult setFaults(std::string_view target,
                                        std::vector<targets::FaultRule> rules);
    [[nodiscard]] AdminResult clearFaults(std::string_view target);
    // The disc of an emulated recorder: its state, blanking, and export as an ISO image or as
    // BIN and CUE files at host paths.
    [[nodiscard]] AdminResult discState(std::string_view target, targets::RecorderState& state);
    [[nodiscard]] AdminResult blankDisc(std::string_view target);
    // The cue sheet names the BIN `binName` (empty: by its own file name). An ISO image of a
    // disc with audio tracks is refused: they hold no 2048-byte blocks.
    [[nodiscard]] AdminResult exportDisc(std::string_view target, bool binCue,
                                         const std::filesystem::path& image,
                                         const std::filesystem::path& cue,
                                         std::string_view binName = {});
    // Binds every present device with this hardware ID to the service the INF's model for it
    // adds (loading that driver from its service key), records the binding and starts the
    // devices; `count` says how many. The INF must lie under the root (a relative path is
    // taken from <root>/inf). STATUS_NO_SUCH_DEVICE when no present device has the ID.
    [[nodiscard]] AdminResult updateDriver(std::string_view hardwareId, std::string_view infPath);

    // Opens the trace and event logs again at their paths (after someone moved them away, as
    // a log rotation outside the host does). False when one cannot be opened.
    [[nodiscard]] bool reopenLogs();

    [[nodiscard]] std::filesystem::path traceLogPath() const;
    [[nodiscard]] std::filesystem::path eventLogPath() const;
    [[nodiscard]] std::filesystem::path storePath(const DeviceConfig& device) const;
    // A folder under the root only the host's user may enter, for the host's own scratch
    // files (disc exports on their way to a client).
    [[nodiscard]] std::filesystem::path scratchPath() const;
    // The burn book's records.
    [[nodiscard]] std::filesystem::path burnRecordsPath() const;

private:
    void boot();
    void createRoot();
    void plugDevices();
    // A device's target, made from its configuration; throws HostError.
    Device makeDevice(const DeviceConfig& config) const;
    // A device whose unit cannot be reached: listed with `why`, and no unit on the bus.
    Device failedDevice(const DeviceConfig& config, const std::string& why) const;
    // Puts made devices on the bus and starts them through plug and play; adminMutex_ held.
    // Returns the names the bus had no room for (at boot that throws HostError instead).
    std::vector<std::string> attachLocked(std::vector<Device> made, bool booting);
    Device* findLocked(std::string_view device);
    Device* findTargetLocked(std::string_view target);
    std::string resolveLocked(std::string_view device) const;
    std::vector<DeviceView> viewsLocked() const;
    // The recorder of a target, or a result that says why there is none.
    AdminResult recorderOf(std::string_view target,
                           std::shared_ptr<targets::EmulatedRecorder>& recorder) const;
    std::vector<std::string> tearDown();

    // Copies every node's fields into its device's `seen`; adminMutex_ and devicesMutex_ held.
    void publishNodesLocked();

    // Binding by the registry (host_binding.cpp); adminMutex_ held from boot on.
    void openRegistry();
    void loadBootDriversLocked();
    // The driver of a service, loaded from its key's ImagePath when not yet loaded; null
    // (with the reason in `status`) when it has no key or does not load.
    nt::DriverImage* loadServiceLocked(const std::string& service, NTSTATUS& status);
    // The driver a new node binds to, and its service; null when it has none.
    PDRIVER_OBJECT driverForLocked(const pnp::DeviceNode& node, std::string& service);
    void writeRecordLocked(const pnp::DeviceNode& node, const std::string& service,
                           const std::string& inf);
    // Adds and starts a node's stack under its bound driver (none: the node stays bare).
    NTSTATUS startBoundLocked(Device& device);
    // Who may open the device, as its installation record says where it says so.
    void applyRecordedSecurityLocked(Device& device);

    HostConfig config_;
    // Decided at boot, read-only after.
    bool realTimeOn_ = false;
    bool realTimeRefused_ = false;
    std::string realTimeNote_;
    std::filesystem::path driverImage_;
    std::mutex violationsMutex_;          // guards violations_
    std::vector<std::string> violations_; // what the verifier reported while running
    std::unique_ptr<nt::System> system_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    // Immutable after boot; set when the registry binds devices. Safe across threads itself.
    std::unique_ptr<EventTexts> eventTexts_; // made at boot; safe across threads itself
    std::unique_ptr<registry::Registry> registry_;
    // One administrative change at a time: every plug, unplug, plug-and-play step, driver
    // update and the shutdown run under it, also while they wait on the driver. It alone
    // guards the fields of the devices' plug-and-play nodes. Taken before devicesMutex_.
    mutable std::mutex adminMutex_;
    // Guards devices_ (and each Device's fields), down_ and images_ for readers: they are
    // written with both locks held and read with either. Held only for short looks and
    // changes, never while anything waits on the driver, so that opens and device lists of
    // every client go on while a removal waits.
    mutable std::mutex devicesMutex_;
    std::vector<Device> devices_;
    bool down_ = false;
    // Loaded driver images by service name, compared in lower case; written with both locks
    // held (loaded at boot and by plug, start and update).
    struct LoadedDriver {
        std::string service; // as the service key spells it
        std::unique_ptr<nt::DriverImage> image;
    };
    std::map<std::string, LoadedDriver> images_;
};

} // namespace kilnar_host
