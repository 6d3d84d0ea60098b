// A remote client's memory as the driver reaches it: the regions a control request brought
// (the pass-through's data buffer, at the client's own addresses) and windows for the request's
// input and output buffers. A range is the client's only when it lies inside one window; it is
// read only from a readable window and written only into a writable one, so the driver's probe
// and copy calls raise STATUS_ACCESS_VIOLATION for anything else.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kilnar/protocol.h"
#include "nt/system.h"

namespace kilnar_host::detail {

class RegionAddressSpace final : public nt::ClientAddressSpace {
public:
    // What is wrong with a request's regions (overlap, wrap-around, beyond user space), or "".
    // Empty regions are ignored.
    [[nodiscard]] static std::string Check(const std::vector<kilnar::wire::Region>& regions);

    // The client's regions, with their bytes when readable (zeros otherwise). Check() first.
    explicit RegionAddressSpace(const std::vector<kilnar::wire::Region>& regions = {});

    // A window of `length` bytes (starting with `initial`, zeros after) at an address no other
    // window uses. Returns its address.
    uint64_t addWindow(std::span<const uint8_t> initial, size_t length, bool readable,
                       bool writable);
    // A copy of the first `length` bytes of the window at `address`.
    [[nodiscard]] std::vector<uint8_t> windowBytes(uint64_t address, size_t length) const;
    // The client's writable regions with their bytes as they are now.
    [[nodiscard]] std::vector<kilnar::wire::Region> writableRegions() const;

    bool isUserRange(uintptr_t address, size_t length) const override;
    bool read(uintptr_t address, void* destination, size_t length) const override;
    bool write(uintptr_t address, const void* source, size_t length) const override;

private:
    struct Window {
        uint64_t address = 0;
        std::vector<uint8_t> bytes;
        bool readable = false;
        bool writable = false;
        bool fromClient = false; // a region the request brought, not an input/output buffer
    };
    // The window that holds the whole range, or null. mutex_ held.
    Window* find(uint64_t address, size_t length) const;

    mutable std::mutex mutex_; // guards windows_ (the bytes change under the driver's copies)
    mutable std::vector<Window> windows_;
};

} // namespace kilnar_host::detail
