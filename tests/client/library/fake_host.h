// The host's end of a socket pair, played by the test: it takes the library's requests one at a
// time and answers them whenever and however the test says, in any order.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kilnar/client.h"
#include "kilnar/protocol.h"

namespace kilnar_test {

struct HostRequest {
    kilnar::wire::Header header;
    std::vector<uint8_t> body;
    [[nodiscard]] kilnar::wire::Op op() const { return kilnar::wire::Op(header.op); }
    [[nodiscard]] kilnar::wire::Reader fields() const { return kilnar::wire::Reader(body); }
};

class FakeHost;

// A library call running on a thread of its own while the test plays the host. When the test
// leaves early (a failed assertion), the host hangs up first, so the call ends with Error
// instead of waiting for a reply forever.
template <typename T>
class Pending {
public:
    Pending(FakeHost& host, std::future<T> future) : host_(&host), future_(std::move(future)) {}
    Pending(Pending&&) noexcept = default;
    ~Pending();
    T get() { return future_.get(); }

private:
    FakeHost* host_;
    std::future<T> future_;
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    [[nodiscard]] kilnar::Client& client() { return *client_; }
    [[nodiscard]] std::shared_ptr<kilnar::Client> sharedClient() { return client_; }
    // Runs `call` on a thread of its own.
    template <typename F>
    [[nodiscard]] auto async(F call) -> Pending<decltype(call())> {
        return Pending<decltype(call())>(*this, std::async(std::launch::async, std::move(call)));
    }

    // Drops the test's reference, so the client ends when its last user does.
    void releaseClient() { client_.reset(); }

    // Waits for the next request; a malformed one fails the test (and returns an empty one).
    [[nodiscard]] HostRequest receive();
    // The next request if one has already been sent.
    [[nodiscard]] std::optional<HostRequest> poll();

    // Answers `request` with a prefix and these fields.
    void reply(const HostRequest& request, uint32_t status, std::span<const uint8_t> fields = {},
               uint32_t flags = 0, const std::string& error = "");
    void sendRaw(std::span<const uint8_t> packet);
    // The host goes away: the library sees the connection end.
    void hangUp();

private:
    int fd_ = -1;
    std::shared_ptr<kilnar::Client> client_;
};

template <typename T>
Pending<T>::~Pending() {
    if (future_.valid()) {
        host_->hangUp();
        future_.wait();
    }
}

// Opens a device through `host`, which answers with `handle`.
[[nodiscard]] kilnar::Device OpenDevice(FakeHost& host, uint32_t handle,
                                        const std::string& name = "VeVaveru0");

// A control reply's fields.
[[nodiscard]] std::vector<uint8_t> ControlFields(const kilnar::wire::ControlReply& reply);
// A control request read back; fails the test when it does not parse.
[[nodiscard]] kilnar::wire::ControlRequest ReadControl(const HostRequest& request);
// A trace reply's fields: the next sequence and the lines.
[[nodiscard]] std::vector<uint8_t> TraceBatch(uint64_t next, const std::vector<std::string>& lines);
// A reply whose one field is JSON text (devices, events, interfaces).
[[nodiscard]] std::vector<uint8_t> JsonField(const std::string& json);

} // namespace kilnar_test
