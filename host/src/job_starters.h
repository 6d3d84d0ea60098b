// Who started the job each device runs, as the host sees the record-disc requests go by: the
// status request's abort flag reaches the driver only from that user or an administrator. The
// driver's job has no owner (any caller's status request may ask for its abort); the host
// keeps one for it, by the client identity each start request came with. A status request
// without the abort flag stays every device user's.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "control_observer.h"

namespace kilnar_host {
class Host;
}

namespace kilnar_host::detail {

class JobStarters final : public ControlObserver {
public:
    explicit JobStarters(Host& host) : host_(host) {}

    // Refuses a status request's abort from anyone but the job's starter or an administrator;
    // follows each start request to its end.
    [[nodiscard]] std::unique_ptr<Passage>
    before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
           const std::shared_ptr<const nt::AccessToken>& client) override;

    // A record-disc request of `user` is on its way to `device` (\Device\VeVaveruN).
    void starting(const std::string& device, uid_t user);
    // That request ended; `started` when the driver took the job (it runs now).
    void ended(const std::string& device, uid_t user, bool started);
    // Whether `client` may ask for the abort of `device`'s job: an administrator, the user who
    // started the job the device last took (or is being asked to take) through the host, or
    // anyone while no job was ever started through it there. Else `starter` says whose it is.
    [[nodiscard]] bool mayAbort(const std::string& device, const nt::AccessToken& client,
                                uid_t& starter) const;

private:
    class Start;
    struct Starts {
        std::optional<uid_t> started;  // the user whose job the device took last
        std::multiset<uid_t> starting; // users whose start requests are in the driver
    };
    Host& host_;
    mutable std::mutex mutex_; // guards devices_
    std::map<std::string, Starts> devices_;
};

// Whether a status request's input asks for the abort, as the driver reads it: a non-zero byte
// where the status record has bAbortRequest.
[[nodiscard]] bool AsksForAbort(std::span<const uint8_t> input);

} // namespace kilnar_host::detail
