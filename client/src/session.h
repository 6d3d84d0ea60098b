// What the commands work on: a host booted in this process, its devices as a client sees them,
// and device handles opened as a user-mode client with this process's memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kilnar_host/host.h"
#include "nt/system.h"

namespace kilnar_cli {

// One device object of the driver, with what the bus and plug and play know about it.
struct DeviceView {
    std::optional<unsigned> number; // N of \Device\VeVaveruN; unset when the driver has none
    std::string name;               // \Device\VeVaveruN, or "" when the unit has no stack
    std::string kind;               // recorder, cache-drive, or unbound
    std::string state;              // started, added, removed, failed
    std::string link;               // interface link, or ""
    std::vector<std::string> hardwareIds;
    std::string vendor, product, revision;
    std::string target;     // the configured device's name
    std::string targetKind; // emulated-recorder, emulated-disk
    uint32_t startStatus = 0;
};

class Session {
public:
    // Boots the host; throws kilnar_host::HostError.
    explicit Session(kilnar_host::HostConfig config);
    ~Session();

    [[nodiscard]] std::vector<DeviceView> devices();
    // DEVICE as a user writes it: \Device\VeVaveru0, VeVaveru0, 0, an interface link or a
    // configured device name. Returns the object name to open.
    [[nodiscard]] std::string resolve(const std::string& device);
    // Opens as a user-mode client; the status is returned and the handle set on success.
    NTSTATUS open(const std::string& device, std::unique_ptr<nt::DeviceHandle>& handle);
    // A request from this process's memory as a user-mode client.
    nt::DeviceHandle::Result control(nt::DeviceHandle& handle, uint32_t code, const void* input,
                                     uint32_t inputLength, void* output, uint32_t outputLength);

    kilnar_host::Host& host() { return *host_; }
    // Shuts the host down; the verifier's problems (empty when clean).
    [[nodiscard]] std::vector<std::string> shutdown();

private:
    std::unique_ptr<kilnar_host::Host> host_;
    std::unique_ptr<nt::ClientAddressSpace> space_;
};

} // namespace kilnar_cli
