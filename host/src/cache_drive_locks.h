// The cache-drive locks clients take through the host, and who may register a cache drive's
// letter. The driver's lock belongs to a record, not to whoever took it: it stays held when
// its client goes, until some unlock reaches the record. The host gives back the lock a
// connection took when that connection ends (closed, killed, or the host stopping), unless an
// administrator asked on that connection for its locks to outlive it, as the driver's own do.
// A letter is registered by a non-administrator only on the cache drive itself, at that
// drive's own address: a user who may not open the cache drive cannot put another volume's
// jobs behind its lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "control_observer.h"

namespace kilnar_host {
class Host;
}

namespace kilnar_host::detail {

class CacheDriveLocks {
public:
    explicit CacheDriveLocks(Host& host) : host_(host) {}

    // One connection's requests, as the locks see them go by.
    class Watch final : public ControlObserver {
    public:
        Watch(CacheDriveLocks& locks, uint64_t connection)
            : locks_(locks), connection_(connection) {}
        [[nodiscard]] std::unique_ptr<Passage>
        before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
               const std::shared_ptr<const nt::AccessToken>& client) override;

    private:
        CacheDriveLocks& locks_;
        const uint64_t connection_;
    };

    // The locks `connection` takes, and those it holds, outlive it.
    void keep(uint64_t connection);
    // `connection` has ended: each lock it took and holds still is given back through the
    // device it was taken on (unless it asked to keep them).
    void ended(uint64_t connection);

private:
    class Passage;
    // A lock request through `device` (\Device\VeVaveruN) succeeded for `connection`.
    void taken(const std::string& device, uint64_t connection);
    // A release reached the record `device` is bound to (an unlock, or a new binding, which
    // gives back the record bound before): the locks taken through it are held no more.
    void released(const std::string& device);
    // Why `client` may not register `input`'s letter on `device`; "" when it may.
    [[nodiscard]] std::string registrationRefusal(PDEVICE_OBJECT device,
                                                  std::span<const uint8_t> input,
                                                  const nt::AccessToken& client) const;

    Host& host_;
    std::mutex mutex_;                               // guards held_ and kept_
    std::map<std::string, std::set<uint64_t>> held_; // device -> connections holding through it
    std::set<uint64_t> kept_;                        // connections whose locks outlive them
};

} // namespace kilnar_host::detail
