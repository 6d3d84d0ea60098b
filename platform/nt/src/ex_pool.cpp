// The pool: blocks accounted by address and by tag, and the fault plan that makes chosen
// operations fail on purpose.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nt/ex.h"
#include "pool_state.h"
#include "system_impl.h"

namespace nt {

namespace {

constexpr size_t kPoolAlignment = 16;  // every block, as on a 64-bit system
constexpr size_t kCacheAlignment = 64; // the cache-aligned pool types
constexpr size_t kPageSize = 4096;     // blocks of a page or more start on a page
constexpr UCHAR kFreshFill = 0xA5;     // fresh blocks are not zeroed; drivers must not rely on it
constexpr ULONG kUntaggedTag = PoolTag("None");

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct Block {
    std::unique_ptr<void, FreeDeleter> memory;
    ULONG tag;
    size_t size;
    POOL_TYPE type;
};

struct Usage {
    size_t blocks = 0;
    size_t bytes = 0;
};

struct FaultState {
    FaultRule rule;
    uint64_t seen = 0; // operations of the tag counted so far
};

bool IsCacheAligned(POOL_TYPE type) {
    return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned;
}

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

struct PoolState {
    mutable std::mutex mutex; // guards everything below; never held while calling out
    std::map<const void*, Block> blocks;
    std::map<ULONG, Usage> usage; // tags with outstanding blocks only
    std::vector<FaultState> faults;
};

template <>
void StateDeleter<PoolState>::operator()(PoolState* state) const {
    std::default_delete<PoolState>()(state);
}

StatePtr<PoolState> MakePoolState() {
    return StatePtr<PoolState>(std::make_unique<PoolState>().release());
}

std::vector<PoolUsage> PoolUsageOf(const PoolState& pool) {
    std::lock_guard lock(pool.mutex);
    std::vector<PoolUsage> result;
    for (const auto& [tag, usage] : pool.usage)
        result.push_back(PoolUsage{tag, usage.blocks, usage.bytes});
    return result;
}

size_t PoolOutstanding(const PoolState& pool, std::optional<ULONG> tag) {
    std::lock_guard lock(pool.mutex);
    if (!tag)
        return pool.blocks.size();
    auto it = pool.usage.find(*tag);
    return it == pool.usage.end() ? 0 : it->second.blocks;
}

void PoolAddFault(PoolState& pool, const FaultRule& rule) {
    std::lock_guard lock(pool.mutex);
    pool.faults.push_back(FaultState{rule, 0});
}

void PoolClearFaults(PoolState& pool) {
    std::lock_guard lock(pool.mutex);
    pool.faults.clear();
}

std::optional<ULONG> PoolBlockTag(const void* address) {
    if (!System::exists())
        return std::nullopt;
    PoolState& pool = Pool();
    std::lock_guard lock(pool.mutex);
    auto it = pool.blocks.find(address);
    if (it == pool.blocks.end())
        return std::nullopt;
    return it->second.tag;
}

bool ShouldFail(ULONG tag) {
    if (!System::exists())
        return false;
    PoolState& pool = Pool();
    std::lock_guard lock(pool.mutex);
    bool fail = false;
    for (auto& fault : pool.faults) {
        if (fault.rule.tag != tag)
            continue;
        uint64_t n = fault.seen++;
        if (n >= fault.rule.after &&
            (fault.rule.times == UINT32_MAX || n - fault.rule.after < uint64_t(fault.rule.times)))
            fail = true;
    }
    return fail;
}

} // namespace nt

using namespace nt;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    if (ShouldFail(Tag))
        return nullptr;
    size_t alignment = IsCacheAligned(PoolType) ? kCacheAlignment : kPoolAlignment;
    if (NumberOfBytes >= kPageSize)
        alignment = kPageSize;
    // aligned_alloc wants a size that is a multiple of the alignment; a zero-byte block
    // still gets an address of its own.
    size_t rounded = (std::max<size_t>(NumberOfBytes, 1) + alignment - 1) / alignment * alignment;
    if (rounded < NumberOfBytes)
        return nullptr;
    std::unique_ptr<void, FreeDeleter> memory(std::aligned_alloc(alignment, rounded));
    if (!memory)
        return nullptr;
    std::memset(memory.get(), kFreshFill, rounded);
    PVOID address = memory.get();

    PoolState& pool = Pool();
    std::lock_guard lock(pool.mutex);
    pool.blocks.emplace(address, Block{std::move(memory), Tag, NumberOfBytes, PoolType});
    Usage& usage = pool.usage[Tag];
    usage.blocks++;
    usage.bytes += NumberOfBytes;
    return address;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kUntaggedTag);
}

namespace {

// Removes a block from the accounts. The memory is freed after the lock is released, and a
// violation is reported without the lock held (the handler may look at the system).
void FreeBlock(PVOID P, std::optional<ULONG> expectedTag, const char* caller) {
    PoolState& pool = Pool();
    std::string problem;
    std::unique_ptr<void, FreeDeleter> memory;
    {
        std::lock_guard lock(pool.mutex);
        auto it = pool.blocks.find(P);
        if (it == pool.blocks.end()) {
            problem = std::string(caller) + " of " + Hex(P) +
                      ", which is not an allocated block (never allocated or already freed)";
        } else if (expectedTag && *expectedTag != it->second.tag) {
            problem = std::string(caller) + " of " + Hex(P) + " with tag '" +
                      TagName(*expectedTag) + "', but the block was allocated with tag '" +
                      TagName(it->second.tag) + "'";
        } else {
            Block& block = it->second;
            auto usage = pool.usage.find(block.tag);
            usage->second.blocks--;
            usage->second.bytes -= block.size;
            if (usage->second.blocks == 0)
                pool.usage.erase(usage);
            memory = std::move(block.memory);
            pool.blocks.erase(it);
        }
    }
    if (!problem.empty())
        Violation(problem);
}

} // namespace

void ExFreePool(PVOID P) {
    FreeBlock(P, std::nullopt, "ExFreePool");
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock(P, Tag, "ExFreePoolWithTag");
}
