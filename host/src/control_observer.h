// Who wants to see the device-control requests of clients go by (the burn book: the jobs they
// start, the cache buffers they allocate), without the request path knowing which requests
// matter to whom.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "nt/system.h"

namespace kilnar_host::detail {

class ControlObserver {
public:
    // One request on its way through the driver.
    class Passage {
    public:
        virtual ~Passage() = default;
        // The identity the request runs with instead of the client's; null: the client's.
        [[nodiscard]] virtual std::shared_ptr<const nt::AccessToken> identity() const = 0;
        // Set when the request must not reach the driver: the status and why. `ended` is
        // then not called.
        [[nodiscard]] virtual NTSTATUS refusal(std::string& why) const {
            why.clear();
            return STATUS_SUCCESS;
        }
        // The request ended with `status`, having returned `output`.
        virtual void ended(NTSTATUS status, std::span<const uint8_t> output) = 0;
    };

    virtual ~ControlObserver() = default;
    // A request of `client` with `code` and `input` is about to go to `device` (the device
    // object the client's handle is open on); null when it is of no interest.
    [[nodiscard]] virtual std::unique_ptr<Passage>
    before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
           const std::shared_ptr<const nt::AccessToken>& client) = 0;
};

// The passage of a request the host refuses, with the status and why.
class RefusedPassage final : public ControlObserver::Passage {
public:
    RefusedPassage(NTSTATUS status, std::string why) : status_(status), why_(std::move(why)) {}
    [[nodiscard]] std::shared_ptr<const nt::AccessToken> identity() const override {
        return nullptr;
    }
    [[nodiscard]] NTSTATUS refusal(std::string& why) const override {
        why = why_;
        return status_;
    }
    void ended(NTSTATUS, std::span<const uint8_t>) override {}

private:
    NTSTATUS status_;
    std::string why_;
};

} // namespace kilnar_host::detail
