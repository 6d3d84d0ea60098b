#include "job_starters.h"

#include <fmt/format.h>

#include "burn_json.h"
#include "kilnar/KilnarIoctl.h"
#include "kilnar_host/host.h"
#include "kilnar_host/server.h"

namespace kilnar_host::detail {

// A start request on its way: its end says whether the device took the job. One that does not
// run (refused by a later check) took none.
class JobStarters::Start final : public ControlObserver::Passage {
public:
    Start(JobStarters& starters, std::string device, uid_t user)
        : starters_(starters), device_(std::move(device)), user_(user) {
        starters_.starting(device_, user_);
    }
    ~Start() override {
        if (!ended_)
            starters_.ended(device_, user_, false);
    }
    std::shared_ptr<const nt::AccessToken> identity() const override { return nullptr; }
    void ended(NTSTATUS status, std::span<const uint8_t>) override {
        ended_ = true;
        starters_.ended(device_, user_, NT_SUCCESS(status));
    }

private:
    JobStarters& starters_;
    const std::string device_;
    const uid_t user_;
    bool ended_ = false;
};

bool AsksForAbort(std::span<const uint8_t> input) {
    constexpr size_t kAbortByte = offsetof(RECORDING_STATUS, bAbortRequest);
    return input.size() > kAbortByte && input[kAbortByte] != 0;
}

std::unique_ptr<ControlObserver::Passage>
JobStarters::before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                    const std::shared_ptr<const nt::AccessToken>& client) {
    const bool aborts = code == IOCTL_CDRECORDER_RECORDING_STATUS && AsksForAbort(input);
    if ((!aborts && !StartsJob(code)) || !client)
        return nullptr;
    const std::string name = host_.deviceNameOf(device);
    if (StartsJob(code))
        return std::make_unique<Start>(*this, name, client->uid);
    uid_t starter = 0;
    if (mayAbort(name, *client, starter))
        return nullptr;
    return std::make_unique<RefusedPassage>(
        STATUS_ACCESS_DENIED, fmt::format("the job on {} was started by uid {}: only its starter "
                                          "or an administrator may abort it",
                                          name, starter));
}

void JobStarters::starting(const std::string& device, uid_t user) {
    std::lock_guard lock(mutex_);
    devices_[device].starting.insert(user);
}

void JobStarters::ended(const std::string& device, uid_t user, bool started) {
    std::lock_guard lock(mutex_);
    Starts& starts = devices_[device];
    if (const auto asking = starts.starting.find(user); asking != starts.starting.end())
        starts.starting.erase(asking);
    if (started)
        starts.started = user;
}

bool JobStarters::mayAbort(const std::string& device, const nt::AccessToken& client,
                           uid_t& starter) const {
    if (Server::IsAdministrator(&client))
        return true;
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(device);
    if (found == devices_.end())
        return true;
    const Starts& starts = found->second;
    if (!starts.started && starts.starting.empty())
        return true;
    // While a start is in the driver, the job that runs may be the one before it or the new one.
    if (starts.started == client.uid || starts.starting.contains(client.uid))
        return true;
    starter = starts.started ? *starts.started : *starts.starting.begin();
    return false;
}

} // namespace kilnar_host::detail
