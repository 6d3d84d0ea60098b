// The kernel's own work done by platform code that lives beside a driver library (the
// plug-and-play manager's requests, for one): inside the scope the calling thread acts as the
// system, so its failable calls count for no module's low-resource plan. A real kernel does
// not fail the removal of a device for want of a request packet.
#pragma once

namespace nt {

class [[nodiscard]] ActingAsSystemScope {
public:
    ActingAsSystemScope();
    ~ActingAsSystemScope();
    ActingAsSystemScope(const ActingAsSystemScope&) = delete;
    ActingAsSystemScope& operator=(const ActingAsSystemScope&) = delete;
};

} // namespace nt
