/*
 * Carries driver control calls to the host: sizes are checked, the caller's memory regions are
 * packed beside the input, and bytes the host gives back are copied into the caller's memory. A
 * Device pairs a shared Client with a handle, and an empty client_ means closed; close(),
 * control() and the moves all keep to that rule. control() validates once before sending and again
 * before writing, so when it throws, the caller's regions are still as they were.
 */
#include <cstring>

#include "client_state.h"

namespace kilnar {
namespace {

// Checks what a request would carry against what one message can hold, before anything is sent.
void CheckSizes(std::span<const uint8_t> input, uint32_t outputLength,
                std::span<const Memory> memory) {
    // ReadRegions in the protocol code refuses a count above 64 too, so a longer list would not
    // parse at the other end.
    if (memory.size() > 64)
        throw Error("a request reaches at most 64 memory regions, not " +
                    std::to_string(memory.size()));
    // A region that is both readable and writable counts in both totals. With 100 input bytes, an
    // outputLength of 50 and one such region of 4096 bytes, sent is 4196 and returned is 4146.
    size_t sent = input.size();
    size_t returned = outputLength;
    for (const Memory& region : memory) {
        if (region.length > wire::kMaxDataBytes)
            throw Error("a memory region of " + std::to_string(region.length) +
                        " bytes is larger than a request can carry (" +
                        std::to_string(wire::kMaxDataBytes) + " bytes)");
        if (!region.readable && !region.writable)
            throw Error("a memory region the driver may neither read nor write");
        // A null address is accepted for an empty region, since no byte of it is ever read or
        // written.
        if (region.length != 0 && region.address == nullptr)
            throw Error("a memory region of " + std::to_string(region.length) +
                        " bytes has no address");
        sent += region.readable ? region.length : 0;
        returned += region.writable ? region.length : 0;
    }
    if (sent > wire::kMaxDataBytes)
        throw Error("a request carries at most " + std::to_string(wire::kMaxDataBytes) +
                    " bytes to the host; this one would send " + std::to_string(sent));
    if (returned > wire::kMaxDataBytes)
        throw Error("a request carries at most " + std::to_string(wire::kMaxDataBytes) +
                    " bytes back from the host; this one would need " + std::to_string(returned));
}

uint64_t AddressOf(const void* address) {
    return uint64_t(reinterpret_cast<uintptr_t>(address));
}

// The host may only give back bytes for memory the request declared writable, whole.
const Memory& WritableRegionFor(const wire::Region& returned, std::span<const Memory> memory) {
    for (const Memory& region : memory) {
        // Address and length must both match, so a reply cannot name part of a region. Empty bytes
        // also match and mean there is nothing to copy back. If the caller listed the same memory
        // twice, the first writable entry is used.
        if (region.writable && AddressOf(region.address) == returned.address &&
            region.length == returned.length &&
            (returned.bytes.empty() || returned.bytes.size() == region.length))
            return region;
    }
    throw Error("the host returned bytes for memory the request did not offer for writing");
}

} // namespace

Device::Device(std::shared_ptr<Client> client, uint32_t handle, std::string name)
    : client_(std::move(client)), handle_(handle), name_(std::move(name)) {}

Device::~Device() {
    try {
        (void)close();
    } catch (...) {
        // A destructor cannot report it; the host closes a connection's handles when it ends.
    }
}

// The source keeps its handle number, but its empty client_ marks it closed, so its destructor
// sends no Close for the handle that moved here.
Device::Device(Device&& other) noexcept
    : client_(std::move(other.client_)), handle_(other.handle_), name_(std::move(other.name_)) {
    other.client_.reset();
}

Device& Device::operator=(Device&& other) noexcept {
    // Without this test, assigning a Device to itself would close the handle it is meant to keep.
    if (this != &other) {
        // The handle held so far must be closed before handle_ is overwritten, because its number
        // is stored nowhere else in this object.
        try {
            (void)close();
        } catch (...) {
            // As in the destructor.
        }
        client_ = std::move(other.client_);
        other.client_.reset();
        handle_ = other.handle_;
        name_ = std::move(other.name_);
    }
    return *this;
}

// Returns the host's status for the close, or 0 when there was nothing to close or the connection
// failed. Exceptions other than Error still get out, which the destructor and move assignment
// catch.
uint32_t Device::close() {
    if (!client_)
        return 0;
    // Taking the client out first makes a second close() return 0 without sending, even if this
    // request fails. The local pointer also keeps the Client alive until the reply is in.
    const auto client = std::move(client_);
    client_.reset();
    wire::Writer w;
    w.u32(handle_);
    try {
        const auto reply = client->state_->connection.request(wire::Op::Close, w.data());
        return reply.prefix.status;
    } catch (const Error&) {
        // The connection has ended, and the host closed the handle with it.
        return 0;
    }
}

// A failure status from the host comes back in the result and does not throw. Error is for a
// closed device, sizes over the limits, and replies that do not parse or do not fit the request.
ControlResult Device::control(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
                              std::span<const Memory> memory, std::stop_token stop) {
    if (!client_)
        throw Error("the device is not open");
    CheckSizes(input, outputLength, memory);
    wire::ControlRequest request;
    request.handle = handle_;
    request.code = code;
    request.outputLength = outputLength;
    request.input.assign(input.begin(), input.end());
    for (const Memory& region : memory) {
        wire::Region& sent = request.regions.emplace_back();
        sent.address = AddressOf(region.address);
        // The cast to 32 bits relies on CheckSizes having capped the length at kMaxDataBytes.
        sent.length = uint32_t(region.length);
        sent.access = uint8_t((region.readable ? wire::kRegionRead : 0) |
                              (region.writable ? wire::kRegionWrite : 0));
        // A region the driver may just write travels as address, length and access with no bytes,
        // so its old contents are not sent.
        if (region.readable && region.length != 0) {
            const auto* bytes = static_cast<const uint8_t*>(region.address);
            sent.bytes.assign(bytes, bytes + region.length);
        }
    }
    wire::Writer w;
    wire::WriteControlRequest(w, request);
    const auto reply = client_->state_->connection.request(wire::Op::Control, w.data(), stop);

    ControlResult result;
    result.status = reply.prefix.status;
    auto r = reply.fields();
    if (r.atEnd())
        return result; // refused before the driver saw it: nothing came back
    wire::ControlReply answer;
    if (!wire::ReadControlReply(r, answer))
        throw Error("malformed control reply from the host");
    detail::ExpectFieldsEnd(r, "control");
    if (answer.output.size() > outputLength)
        throw Error("the host returned more output than the request allowed");
    // Every region is checked before any memory is written.
    std::vector<const Memory*> targets;
    for (const wire::Region& returned : answer.regions)
        targets.push_back(&WritableRegionFor(returned, memory));
    // The loop above pushed one target per returned region in order, so index i names the same
    // region in both lists.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!answer.regions[i].bytes.empty())
            std::memcpy(targets[i]->address, answer.regions[i].bytes.data(),
                        answer.regions[i].bytes.size());
    }
    result.information = answer.information;
    result.output = std::move(answer.output);
    return result;
}

} // namespace kilnar
