// Which debug-trace lines and event-log records a client may read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "nt/system.h"

namespace kilnar_host::detail {

// Whether a client may open each device it asks about, asked of the I/O manager once per
// device for one read of a log, not once per entry (a log holds many thousands of entries of a
// few devices, and each question takes the I/O manager's lock). Administrators may open all.
class DeviceAccess {
public:
    DeviceAccess(const nt::AccessToken* token, bool administrator)
        : token_(token), administrator_(administrator) {}

    [[nodiscard]] bool administrator() const { return administrator_; }
    // `device` is an object name (\Device\VeVaveruN).
    [[nodiscard]] bool mayOpen(std::string_view device);

private:
    const nt::AccessToken* token_;
    bool administrator_;
    std::map<std::string, bool, std::less<>> mayOpen_; // device -> answer
};

// Administrators read every line. Anyone else reads only the per-device lines of the driver
// ("Kilnar[N]: ...") of devices it may open, and of those none that carries an object name of a
// file (\??\... or \DosDevices\...): a job's source names another user's file.
class TraceVisibility {
public:
    TraceVisibility(const nt::AccessToken* token, bool administrator)
        : access_(token, administrator) {}

    [[nodiscard]] bool visible(std::string_view line);

private:
    DeviceAccess access_;
};

// Administrators read every record. Anyone else reads the records of the devices it may open,
// and those of no device (the writing driver's own, which speak of no user's device and carry
// no file names). A record of a device that is gone is an administrator's to read.
class EventVisibility {
public:
    EventVisibility(const nt::AccessToken* token, bool administrator)
        : access_(token, administrator) {}

    [[nodiscard]] bool visible(const nt::EventRecord& record) {
        return record.device.empty() || access_.mayOpen(record.device);
    }

private:
    DeviceAccess access_;
};

} // namespace kilnar_host::detail
