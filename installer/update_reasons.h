// Why the running system refused a device update, in its own words. The error code the update
// call leaves says little ("a device is not functioning"); the system's reason says what to
// change (a host that binds every device to one image, another system root, ...).
#pragma once

#include <string>

namespace installer {

class UpdateReasons {
public:
    virtual ~UpdateReasons() = default;
    // The reason given for the last failed update of this hardware ID; empty when the system
    // gave none.
    [[nodiscard]] virtual std::string failureReason(const std::string& hardwareId) const = 0;
    // Where the installer looked for the running system and found none answering (the
    // host's socket), when no update reached one; empty when every update did.
    [[nodiscard]] virtual std::string unansweredSystem() const { return {}; }
};

} // namespace installer
