// Several observers of the device-control requests as one, in order: each sees every request
// until one refuses it, the first to give the request an identity of its own gives it, and
// every one that saw it hears how it ended.
#pragma once

#include <vector>

#include "control_observer.h"

namespace kilnar_host::detail {

class ObserverChain final : public ControlObserver {
public:
    explicit ObserverChain(std::vector<ControlObserver*> observers)
        : observers_(std::move(observers)) {}

    [[nodiscard]] std::unique_ptr<Passage>
    before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
           const std::shared_ptr<const nt::AccessToken>& client) override;

private:
    std::vector<ControlObserver*> observers_;
};

} // namespace kilnar_host::detail
