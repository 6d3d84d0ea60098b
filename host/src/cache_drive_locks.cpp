/*
 * Records which connections took the cache-drive lock of which device, and gives a lock back when
 * its connection ends, unless keep() was called for that connection. Watch::before() sees a
 * request first and returns a passage whose ended() changes the record once the outcome is known.
 * It also refuses a drive registration that names an address other than the device's own, unless
 * an administrator asks. mutex_ guards held_ and kept_ and is not held while a device is asked to
 * release.
 */
#include "cache_drive_locks.h"

#include <cstring>

#include <fmt/format.h>

#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"
#include "unit_queries.h"

namespace kilnar_host::detail {

// A lock, unlock or binding request on its way: what it did to the record shows once it ends.
class CacheDriveLocks::Passage final : public ControlObserver::Passage {
public:
    Passage(CacheDriveLocks& locks, std::string device, uint32_t code, uint64_t connection)
        : locks_(locks), device_(std::move(device)), code_(code), connection_(connection) {}
    std::shared_ptr<const nt::AccessToken> identity() const override { return nullptr; }
    void ended(NTSTATUS status, std::span<const uint8_t>) override {
        // Compared with STATUS_SUCCESS itself rather than NT_SUCCESS, so another success code such
        // as STATUS_PENDING changes nothing in the record.
        if (code_ == IOCTL_CDRECORDER_LOCK_CACHE_DRIVE && status == STATUS_SUCCESS)
            locks_.taken(device_, connection_);
        else if (code_ == IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE && status == STATUS_SUCCESS)
            locks_.released(device_);
        else if (code_ == IOCTL_CDRECORDER_INIT_CACHE_LOCK)
            locks_.released(device_); // a complete binding request first gives back the old
    }

private:
    CacheDriveLocks& locks_;
    const std::string device_;
    const uint32_t code_;
    const uint64_t connection_;
};

std::unique_ptr<ControlObserver::Passage>
CacheDriveLocks::Watch::before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                               const std::shared_ptr<const nt::AccessToken>& client) {
    const bool whole = input.size() >= sizeof(CACHE_DRIVE_REQUEST);
    if (code == IOCTL_CDRECORDER_CACHE_DRIVE_CREATE && whole && client) {
        std::string refusal = locks_.registrationRefusal(device, input, *client);
        // An allowed registration needs no passage, as it does not touch the lock record.
        if (refusal.empty())
            return nullptr;
        return std::make_unique<RefusedPassage>(STATUS_ACCESS_DENIED, std::move(refusal));
    }
    // A binding request too short for its structure is not followed, because its passage would
    // drop the device's entry whatever the status.
    if (code != IOCTL_CDRECORDER_LOCK_CACHE_DRIVE && code != IOCTL_CDRECORDER_UNLOCK_CACHE_DRIVE &&
        !(code == IOCTL_CDRECORDER_INIT_CACHE_LOCK && whole))
        return nullptr;
    return std::make_unique<CacheDriveLocks::Passage>(locks_, locks_.host_.deviceNameOf(device),
                                                      code, connection_);
}

// Returns the reason to refuse, or an empty string to allow. The input must hold a whole
// CACHE_DRIVE_REQUEST, which before() has checked.
std::string CacheDriveLocks::registrationRefusal(PDEVICE_OBJECT device,
                                                 std::span<const uint8_t> input,
                                                 const nt::AccessToken& client) const {
    if (Server::IsAdministrator(&client))
        return {};
    CACHE_DRIVE_REQUEST request{};
    std::memcpy(&request, input.data(), sizeof(request));
    const auto view = host_.viewOf(device);
    // Path in the high byte, target in the low: path 1 and target 3 give 1 * 256 + 3 = 259. The 0
    // for a missing view cannot let a request for address 0 through, since the next test asks for
    // the view too.
    const unsigned own = view ? unsigned(view->address.path) << 8 | view->address.target : 0;
    if (view && view->kind == "cache-drive" && request.driveAddress == own)
        return {};
    const std::string where = view && view->kind == "cache-drive"
                                  ? fmt::format("on {} at its own address {}, not {}", view->name,
                                                own, request.driveAddress)
                                  : std::string("on the cache drive itself, at its own address");
    return "a cache drive's letter is registered " + where + ", or by an administrator";
}

void CacheDriveLocks::keep(uint64_t connection) {
    std::lock_guard lock(mutex_);
    // Must come before the connection's end to have effect; ended() uses the entry up.
    kept_.insert(connection);
}

void CacheDriveLocks::taken(const std::string& device, uint64_t connection) {
    std::lock_guard lock(mutex_);
    // A set, so a connection that locks twice is still listed once.
    held_[device].insert(connection);
}

void CacheDriveLocks::released(const std::string& device) {
    std::lock_guard lock(mutex_);
    // Drops the whole entry, whichever connection took the lock, so no later end of a connection
    // releases it again.
    held_.erase(device);
}

// Works in two steps: under the lock it removes the connection from the record and notes the
// devices to release, then it releases them. If A is held by 5 and B by 9, the end of 5 notes A,
// removes its empty entry and leaves B alone. A kept connection is removed as well, but nothing is
// noted.
void CacheDriveLocks::ended(uint64_t connection) {
    std::vector<std::string> devices;
    {
        std::lock_guard lock(mutex_);
        const bool kept = kept_.erase(connection) != 0;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.erase(connection) != 0 && !kept)
                devices.push_back(it->first);
            it = it->second.empty() ? held_.erase(it) : std::next(it);
        }
    }
    // Runs on the copied names without mutex_, so other connections can update the record while a
    // device answers. A release that fails is only traced, and the loop goes on to the next
    // device.
    for (const std::string& device : devices) {
        const bool released = ReleaseCacheDriveLock(device);
        nt::System::current().trace().append(fmt::format(
            "kilnard: connection {} ended holding the cache-drive lock it took through {}: {}\n",
            connection, device, released ? "given back" : "the device gave it back no more"));
    }
}

} // namespace kilnar_host::detail
