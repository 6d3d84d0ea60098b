// Which debug-trace lines a client may read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "nt/system.h"

namespace kilnar_host::detail {

// Administrators read every line. Anyone else reads only the per-device lines of the driver
// ("Kilnar[N]: ...") of devices it may open, and of those none that carries an object name of a
// file (\??\... or \DosDevices\...): a job's source names another user's file.
//
// One filter serves one read of the log: whether the client may open device N is asked of the
// I/O manager once per device, not once per line (a log holds many thousands of lines of a few
// devices, and each question takes the I/O manager's lock).
class TraceVisibility {
public:
    TraceVisibility(const nt::AccessToken* token, bool administrator)
        : token_(token), administrator_(administrator) {}

    [[nodiscard]] bool visible(std::string_view line);

private:
    const nt::AccessToken* token_;
    bool administrator_;
    std::map<std::string, bool, std::less<>> mayOpen_; // device number -> answer
};

} // namespace kilnar_host::detail
