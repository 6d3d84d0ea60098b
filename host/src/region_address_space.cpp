/*
 * Keeps a set of separate memory windows, each with an address, its own bytes and read and write
 * rights, and serves reads and writes from those copies. Check tests a client's regions, and the
 * constructor copies them into windows; addWindow then places the host's buffers in free spots
 * between or after them. Reads and writes go through find, which admits a range only if one window
 * holds all of it. Afterwards windowBytes and writableRegions hand the contents back. Apart from
 * construction, the window list is used under one mutex.
 */
#include "region_address_space.h"

#include <algorithm>
#include <cstring>

namespace kilnar_host::detail {
namespace {

// The top of user space on x86-64, as the platform's own client memory has it.
constexpr uint64_t kUserSpaceEnd = 0x800000000000ULL;
// Where the host places the windows of input and output buffers, page-aligned.
constexpr uint64_t kFirstWindow = 0x10000;
constexpr uint64_t kPage = 0x1000;

// The ranges are half-open, so neighbours may touch: 0x1000 bytes at 0x1000 do not overlap a range
// that starts at 0x2000.
bool Overlap(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
    return a < b + bLength && b < a + aLength;
}

} // namespace

// Returns the first problem found as text, or an empty string when the regions can be used.
// Regions of length zero are passed over whatever their address.
std::string RegionAddressSpace::Check(const std::vector<kilnar::wire::Region>& regions) {
    for (size_t i = 0; i < regions.size(); i++) {
        const auto& region = regions[i];
        if (region.length == 0)
            continue;
        // The length is compared with the room left below the limit because address + length could
        // wrap. The address test before it keeps that subtraction from going below zero.
        if (region.address == 0 || region.address >= kUserSpaceEnd ||
            region.length > kUserSpaceEnd - region.address)
            return "memory region " + std::to_string(i) + " is not in user space";
        // Looking only at earlier regions tests each pair once, and those have already passed the
        // range test, so the sums in Overlap cannot wrap.
        for (size_t j = 0; j < i; j++) {
            if (regions[j].length != 0 &&
                Overlap(region.address, region.length, regions[j].address, regions[j].length))
                return "memory regions " + std::to_string(j) + " and " + std::to_string(i) +
                       " overlap";
        }
    }
    return {};
}

RegionAddressSpace::RegionAddressSpace(const std::vector<kilnar::wire::Region>& regions) {
    for (const auto& region : regions) {
        // The wire refuses regions without access; should one come here, it costs nothing.
        if (region.length == 0 || region.access == 0)
            continue;
        Window window;
        window.address = region.address;
        window.readable = (region.access & kilnar::wire::kRegionRead) != 0;
        window.writable = (region.access & kilnar::wire::kRegionWrite) != 0;
        window.fromClient = true;
        window.bytes = region.bytes;
        // A region may bring fewer bytes than its length; the rest is filled with zeros.
        window.bytes.resize(region.length);
        windows_.push_back(std::move(window));
    }
}

uint64_t RegionAddressSpace::addWindow(std::span<const uint8_t> initial, size_t length,
                                       bool readable, bool writable) {
    std::lock_guard lock(mutex_);
    // The lowest page-aligned spot after every window it would collide with.
    uint64_t address = kFirstWindow;
    // Moving past one window can run into another that this pass has already gone by, so passes
    // repeat until one moves nothing. The address only grows, which ends the search.
    for (bool moved = true; moved;) {
        moved = false;
        for (const Window& other : windows_) {
            // An empty buffer is placed as if it had one byte, so it does not land inside another
            // window's bytes.
            if (Overlap(address, std::max<size_t>(length, 1), other.address, other.bytes.size())) {
                // Rounds the other window's end up to a page: 0x1800 bytes at 0x10000 end at
                // 0x11800, which gives 0x12000.
                address = (other.address + other.bytes.size() + kPage - 1) / kPage * kPage;
                moved = true;
            }
        }
    }
    Window window;
    window.address = address;
    window.readable = readable;
    window.writable = writable;
    window.bytes.assign(initial.begin(), initial.end());
    // Initial bytes beyond the length are cut off, and missing ones become zeros.
    window.bytes.resize(length);
    windows_.push_back(std::move(window));
    return address;
}

// The address must be the start of a window, as addWindow returned it; one inside a window finds
// nothing and gives an empty result. A length beyond the window is cut to its size.
std::vector<uint8_t> RegionAddressSpace::windowBytes(uint64_t address, size_t length) const {
    std::lock_guard lock(mutex_);
    for (const Window& window : windows_) {
        if (window.address == address) {
            const size_t n = std::min(length, window.bytes.size());
            return {window.bytes.begin(), window.bytes.begin() + ptrdiff_t(n)};
        }
    }
    return {};
}

// Each writable client window is returned whole, whether or not anything was written to it.
std::vector<kilnar::wire::Region> RegionAddressSpace::writableRegions() const {
    std::lock_guard lock(mutex_);
    std::vector<kilnar::wire::Region> regions;
    for (const Window& window : windows_) {
        if (!window.fromClient || !window.writable)
            continue;
        kilnar::wire::Region region;
        region.address = window.address;
        region.length = uint32_t(window.bytes.size());
        region.access = kilnar::wire::kRegionWrite;
        region.bytes = window.bytes;
        regions.push_back(std::move(region));
    }
    return regions;
}

// The caller must hold mutex_, also while it uses the result. In a window of 0x100 bytes at
// 0x10000, 0x10 bytes at 0x100F0 fit and 0x11 do not; a range across two adjoining windows is not
// found. Subtracting instead of adding keeps huge lengths from wrapping.
RegionAddressSpace::Window* RegionAddressSpace::find(uint64_t address, size_t length) const {
    for (Window& window : windows_) {
        if (address >= window.address && address - window.address <= window.bytes.size() &&
            length <= window.bytes.size() - (address - window.address))
            return &window;
    }
    return nullptr;
}

// Tells only whether the range lies in a window; read and write still test the rights.
bool RegionAddressSpace::isUserRange(uintptr_t address, size_t length) const {
    std::lock_guard lock(mutex_);
    return find(address, length) != nullptr;
}

bool RegionAddressSpace::read(uintptr_t address, void* destination, size_t length) const {
    std::lock_guard lock(mutex_);
    const Window* window = find(address, length);
    // A refused read leaves the destination untouched.
    if (window == nullptr || !window->readable)
        return false;
    if (length != 0)
        std::memcpy(destination, window->bytes.data() + (address - window->address), length);
    return true;
}

// Changes only the window's own copy; the client's part of it goes back through writableRegions.
bool RegionAddressSpace::write(uintptr_t address, const void* source, size_t length) const {
    std::lock_guard lock(mutex_);
    Window* window = find(address, length);
    if (window == nullptr || !window->writable)
        return false;
    if (length != 0)
        std::memcpy(window->bytes.data() + (address - window->address), source, length);
    return true;
}

} // namespace kilnar_host::detail
