// The host: plays the operating system for Kilnar inside this process. It boots a system root,
// loads the driver image, brings up a SCSI bus with the configured targets and lets plug and
// play bind and start each unit. Clients then open the device objects through nt::DeviceHandle.
// While it runs, an administrator may plug and unplug units, drive plug-and-play steps, change
// fault scripts and handle the discs of emulated recorders.
#pragma once

#include <filesystem>
#include <functional>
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
#include "scsiport/bus.h"
#include "targets/emulated_disk.h"
#include "targets/emulated_recorder.h"

namespace kilnar_host {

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
        PDEVICE_OBJECT pdo = nullptr;
        pnp::DeviceNode* node = nullptr;
        NTSTATUS startStatus = STATUS_SUCCESS; // of add-device and start
    };

    // One device as a client sees it: the driver's device object and what the bus and plug
    // and play know about the unit under it.
    struct DeviceView {
        std::optional<unsigned> number; // N of \Device\VeVaveruN; unset when the driver has none
        std::string name;               // \Device\VeVaveruN, or "" when the unit has no stack
        std::string kind;               // recorder, cache-drive, device, or unbound
        std::string state;              // started, added, removed, present, failed, absent
        std::string link;               // interface link, or ""
        std::vector<std::string> hardwareIds;
        std::string vendor, product, revision;
        std::string target;     // the configured device's name
        std::string targetKind; // emulated-recorder, emulated-disk
        uint32_t startStatus = 0;
    };

    // What an administrative operation ended with, and a line for the person who asked.
    struct AdminResult {
        NTSTATUS status = STATUS_SUCCESS;
        std::string message;
    };

    // Boots. Throws HostError (after undoing what it did) when a step fails. Only one host, as
    // only one nt::System, may exist in a process at a time.
    explicit Host(HostConfig config);
    ~Host(); // shuts down when shutdown() was not called
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Removes the devices through plug and play, unloads the driver, tears the bus down and
    // returns what the verifier found (empty when clean). Later calls return nothing.
    [[nodiscard]] std::vector<std::string> shutdown();

    [[nodiscard]] const HostConfig& config() const { return config_; }
    // A copy of the device list as it is now (devices come and go while the host runs).
    [[nodiscard]] std::vector<Device> devices() const;
    // Calls `visit` with the device list held still: no plug, unplug or plug-and-play step
    // runs meanwhile, so the nodes' fields may be read. `visit` must not call back into the
    // host's administrative operations.
    void visitDevices(const std::function<void(const std::vector<Device>&)>& visit) const;
    [[nodiscard]] nt::System& system() { return *system_; }
    [[nodiscard]] pnp::PnpManager& pnp() { return *pnp_; }
    [[nodiscard]] scsiport::ScsiBus& bus() { return *bus_; }
    [[nodiscard]] const std::filesystem::path& driverImage() const { return driverImage_; }
    // The device object on top of a configured device's stack, or NULL.
    [[nodiscard]] PDEVICE_OBJECT deviceObject(const Device& device) const;

    // The devices as clients see them, numbered devices first.
    [[nodiscard]] std::vector<DeviceView> deviceViews() const;
    // DEVICE as a user writes it: \Device\VeVaveru0, VeVaveru0, 0, an interface link or a
    // configured device name. Returns the object name to open (the text itself when it names
    // nothing the host knows: an object name or a link is opened as given).
    [[nodiscard]] std::string resolve(std::string_view device) const;

    // Administration. Each is safe while clients use the devices; they run one at a time.
    // Plugs the devices of a TOML fragment of [[device]] tables and starts them.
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
    [[nodiscard]] AdminResult exportDisc(std::string_view target, bool binCue,
                                         const std::filesystem::path& image,
                                         const std::filesystem::path& cue);

    [[nodiscard]] std::filesystem::path traceLogPath() const;
    [[nodiscard]] std::filesystem::path eventLogPath() const;
    [[nodiscard]] std::filesystem::path storePath(const DeviceConfig& device) const;
    // A folder under the root only the host's user may enter, for the host's own scratch
    // files (disc exports on their way to a client).
    [[nodiscard]] std::filesystem::path scratchPath() const;

private:
    void boot();
    void createRoot();
    void plugDevices();
    // A device's target, made from its configuration; throws HostError.
    Device makeDevice(const DeviceConfig& config) const;
    // Puts made devices on the bus and starts them through plug and play; devicesMutex_ held.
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

    HostConfig config_;
    std::filesystem::path driverImage_;
    std::mutex violationsMutex_;          // guards violations_
    std::vector<std::string> violations_; // what the verifier reported while running
    std::unique_ptr<nt::System> system_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::DriverImage> image_;
    // Guards devices_, down_ and the fields of the devices' plug-and-play nodes: every plug,
    // unplug and plug-and-play step runs under it, so they run one at a time and a reader of
    // the list sees no node half-changed. Never held by a request that goes into the driver
    // other than a plug-and-play request, so a removal waiting for requests cannot wait on it.
    mutable std::mutex devicesMutex_;
    std::vector<Device> devices_;
    bool down_ = false;
};

} // namespace kilnar_host
