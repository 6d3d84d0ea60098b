// The host: plays the operating system for Kilnar inside this process. It boots a system root,
// loads the driver image, brings up a SCSI bus with the configured targets and lets plug and
// play bind and start each unit. Clients then open the device objects through nt::DeviceHandle.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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
    [[nodiscard]] const std::vector<Device>& devices() const { return devices_; }
    [[nodiscard]] nt::System& system() { return *system_; }
    [[nodiscard]] pnp::PnpManager& pnp() { return *pnp_; }
    [[nodiscard]] scsiport::ScsiBus& bus() { return *bus_; }
    [[nodiscard]] const std::filesystem::path& driverImage() const { return driverImage_; }
    // The device object on top of a configured device's stack, or NULL.
    [[nodiscard]] PDEVICE_OBJECT deviceObject(const Device& device) const;

    [[nodiscard]] std::filesystem::path traceLogPath() const;
    [[nodiscard]] std::filesystem::path eventLogPath() const;
    [[nodiscard]] std::filesystem::path storePath(const DeviceConfig& device) const;

private:
    void boot();
    void createRoot();
    void plugDevices();
    std::vector<std::string> tearDown();

    HostConfig config_;
    std::filesystem::path driverImage_;
    std::mutex violationsMutex_;          // guards violations_
    std::vector<std::string> violations_; // what the verifier reported while running
    std::unique_ptr<nt::System> system_;
    std::unique_ptr<scsiport::ScsiBus> bus_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<nt::DriverImage> image_;
    std::vector<Device> devices_;
    bool down_ = false;
};

} // namespace kilnar_host
