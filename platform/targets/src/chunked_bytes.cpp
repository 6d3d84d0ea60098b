// The in-memory disc's chunks: anonymous mappings of their own, aligned for huge pages.
#include "chunked_bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace targets::detail {

namespace {

void* MapAnonymous(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

} // namespace

ChunkMemory::ChunkMemory() {
    // Twice the size, then the slack before and after the aligned chunk given back.
    auto* mapped = static_cast<uint8_t*>(MapAnonymous(2 * kBytes));
    if (mapped == nullptr)
        throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kBytes - 1) & ~uintptr_t(kBytes - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const size_t after = start + 2 * kBytes - (aligned + kBytes); after > 0)
        ::munmap(reinterpret_cast<void*>(aligned + kBytes), after);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    // Only advice: where huge pages are off the chunk works in small pages.
    (void)::madvise(data_, kBytes, MADV_HUGEPAGE);
}

ChunkMemory::~ChunkMemory() {
    if (data_ != nullptr)
        ::munmap(data_, kBytes);
}

} // namespace targets::detail
