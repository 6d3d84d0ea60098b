/*
 * Puts several observers behind one. before() asks them in order and gathers the passages they
 * hand back, and the chain's own passage later tells each of those how the request ended.
 * Gathering stops at the first refusal, so a refusing passage is the last one held.
 */
#include "observer_chain.h"

namespace kilnar_host::detail {
namespace {

class ChainPassage final : public ControlObserver::Passage {
public:
    explicit ChainPassage(std::vector<std::unique_ptr<Passage>> passages)
        : passages_(std::move(passages)) {}

    std::shared_ptr<const nt::AccessToken> identity() const override {
        for (const auto& passage : passages_)
            if (auto identity = passage->identity())
                return identity;
        return nullptr;
    }
    void ended(NTSTATUS status, std::span<const uint8_t> output) override {
        for (const auto& passage : passages_)
            passage->ended(status, output);
    }
    NTSTATUS refusal(std::string& why) const override {
        why.clear();
        // Looking at the last passage is enough, since before() adds none after a refusal: with A
        // accepting and B refusing, B is at the back and its status and text are the answer.
        return passages_.empty() ? STATUS_SUCCESS : passages_.back()->refusal(why);
    }

private:
    std::vector<std::unique_ptr<Passage>> passages_;
};

} // namespace

std::unique_ptr<ControlObserver::Passage>
ObserverChain::before(PDEVICE_OBJECT device, uint32_t code, std::span<const uint8_t> input,
                      const std::shared_ptr<const nt::AccessToken>& client) {
    std::vector<std::unique_ptr<Passage>> passages;
    for (ControlObserver* observer : observers_) {
        auto passage = observer->before(device, code, input, client);
        // An observer that returns null has no passage to keep, so it does not hear how this
        // request ends.
        if (!passage)
            continue;
        std::string why;
        // Asked before the move below, which leaves `passage` null.
        const bool refused = !NT_SUCCESS(passage->refusal(why));
        passages.push_back(std::move(passage));
        if (refused)
            break; // the later ones never see a request that does not run
    }
    if (passages.empty())
        return nullptr;
    return std::make_unique<ChainPassage>(std::move(passages));
}

} // namespace kilnar_host::detail
