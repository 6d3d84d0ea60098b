// The pool: blocks accounted by address and by tag, and the fault plan that makes chosen
// operations fail on purpose. Behind each block lies a guard that a free checks, and freed
// blocks stay poisoned in a quarantine for a while, so that a write past a block's end or into a
// freed block is reported even without AddressSanitizer (which, when present, does both itself).
// The accounts and the quarantine are spread over shards by address, as a real pool keeps its
// small blocks per processor: every WRITE of every recorder allocates and frees, and with one
// lock for them all a preempted holder stalled every recorder's writer behind it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "low_resources.h"
#include "nt/ex.h"
#include "pi_mutex.h"
#include "pool_state.h"
#include "system_impl.h"

namespace nt {

namespace {

constexpr size_t kPoolAlignment = 16;  // every block, as on a 64-bit system
constexpr size_t kCacheAlignment = 64; // the cache-aligned pool types
constexpr size_t kPageSize = 4096;     // blocks of a page or more start on a page
constexpr UCHAR kFreshFill = 0xA5;     // fresh blocks are not zeroed; drivers must not rely on it
constexpr ULONG kUntaggedTag = PoolTag("None");
constexpr UCHAR kGuardFill = 0xFD;              // the bytes behind a block's end
constexpr UCHAR kFreedFill = 0xDD;              // a freed block, while it waits in the quarantine
constexpr size_t kGuardBytes = 16;              // at least this many guard bytes behind each block
constexpr size_t kQuarantineBlocksPerShard = 4; // 256 in all
constexpr size_t kQuarantineBytes = size_t(16) << 20;

// g++ says it builds with AddressSanitizer through __SANITIZE_ADDRESS__, clang through
// __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KILNAR_POOL_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KILNAR_POOL_UNDER_ASAN)
constexpr bool kOwnMemoryChecks = false; // AddressSanitizer sees the very access
#else
constexpr bool kOwnMemoryChecks = true;
#endif

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct Block {
    std::unique_ptr<void, FreeDeleter> memory;
    ULONG tag;
    size_t size;
    POOL_TYPE type;
    size_t capacity;    // bytes allocated: the block and its guard
    const void* caller; // the allocation's return address: whose block it is
};

// The first offset in [from, to) of `block` that does not hold `fill`, or `to`.
// Every free of a block checks the one the quarantine lets go, so the bytes are compared a
// page at a time by memcmp (a page holds only `fill` when its first byte does and each byte
// equals the next); only a page that differs is looked at a byte at a time.
size_t FirstChanged(const Block& block, size_t from, size_t to, UCHAR fill) {
    constexpr size_t kStretch = 4096;
    const auto* bytes = static_cast<const UCHAR*>(block.memory.get());
    size_t at = from;
    while (at < to) {
        const size_t end = std::min(to, at + kStretch);
        if (bytes[at] != fill || std::memcmp(bytes + at, bytes + at + 1, end - at - 1) != 0)
            break;
        at = end;
    }
    for (; at < to; at++)
        if (bytes[at] != fill)
            return at;
    return to;
}

struct Usage {
    size_t blocks = 0;
    size_t bytes = 0;
};

struct FaultState {
    FaultRule rule;
    uint64_t seen = 0; // operations of the tag counted so far
};

bool IsPaged(POOL_TYPE type) {
    return type == PagedPool || type == PagedPoolCacheAligned;
}

bool IsCacheAligned(POOL_TYPE type) {
    return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned;
}

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

// The accounts are spread over shards by block address, each with a lock of its own, so that
// the blocks of one recorder's WRITE and of another's seldom wait for each other: a shard's
// lock is held only for its map operations, and a block's fills and checks (a cache buffer
// is 150 KiB) run on a block no other thread can reach.
struct PoolShard {
    mutable PiMutex mutex; // guards every field below; never held while calling out
    std::map<const void*, Block> blocks;
    std::map<ULONG, Usage> usage; // tags with outstanding blocks in this shard only
    std::deque<Block> quarantine; // freed blocks of the shard, oldest first, filled with kFreedFill
};

struct PoolState {
    static constexpr size_t kShards = 64;
    std::array<PoolShard, kShards> shards;
    // The bytes every shard's quarantine holds together (each shard changes it under its own
    // lock; atomic, since the shards change it at once).
    std::atomic<size_t> quarantineBytes{0};
    mutable PiMutex faultMutex; // guards faults; never held while calling out
    std::vector<FaultState> faults;
    // faults.size(), read without the mutex: an allocation looks at the rules only when there
    // are some (nearly always there are none).
    std::atomic<size_t> faultCount{0};
};

namespace {

// A freed block leaving the quarantine must still hold its poison: a report when it does not.
std::string CheckFreed(const Block& block) {
    const size_t at = FirstChanged(block, 0, block.size, kFreedFill);
    if (at == block.size)
        return "";
    return "pool block " + Hex(block.memory.get()) + " (tag '" + TagName(block.tag) + "', " +
           std::to_string(block.size) + " bytes) was written after it was freed (at offset " +
           std::to_string(at) + ")";
}

PoolShard& ShardOf(PoolState& pool, const void* address) {
    // Blocks are at least 16-byte aligned; a multiplicative hash spreads the rest.
    const uint64_t key =
        uint64_t(reinterpret_cast<uintptr_t>(address) >> 4) * 0x9E3779B97F4A7C15ull;
    return pool.shards[size_t(key >> 58) % PoolState::kShards];
}

// Poisons a freed block (no longer in the pool's accounts, so this thread's alone) and moves
// it into its shard's quarantine; the blocks it pushes out are checked and freed, without the
// lock.
void Quarantine(PoolState& pool, PoolShard& shard, Block block,
                std::vector<std::string>& problems) {
    if (!kOwnMemoryChecks)
        return; // the memory goes with `block`
    std::memset(block.memory.get(), kFreedFill, block.size);
    std::vector<Block> released;
    {
        std::lock_guard lock(shard.mutex);
        pool.quarantineBytes += block.capacity;
        shard.quarantine.push_back(std::move(block));
        while (shard.quarantine.size() > kQuarantineBlocksPerShard ||
               (pool.quarantineBytes > kQuarantineBytes && !shard.quarantine.empty())) {
            pool.quarantineBytes -= shard.quarantine.front().capacity;
            released.push_back(std::move(shard.quarantine.front()));
            shard.quarantine.pop_front();
        }
    }
    for (const Block& oldest : released)
        if (std::string problem = CheckFreed(oldest); !problem.empty())
            problems.push_back(std::move(problem));
}

} // namespace

std::vector<std::string> PoolCheckFreed(PoolState& pool) {
    std::vector<std::string> problems;
    for (PoolShard& shard : pool.shards) {
        std::lock_guard lock(shard.mutex);
        for (const Block& block : shard.quarantine)
            if (std::string problem = CheckFreed(block); !problem.empty())
                problems.push_back(std::move(problem));
    }
    return problems;
}

std::vector<PoolUsage> PoolUsageOfCallers(const PoolState& pool,
                                          const std::function<bool(const void*)>& whose) {
    std::map<ULONG, Usage> usage;
    for (const PoolShard& shard : pool.shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [address, block] : shard.blocks) {
            if (!whose(block.caller))
                continue;
            usage[block.tag].blocks++;
            usage[block.tag].bytes += block.size;
        }
    }
    std::vector<PoolUsage> result;
    for (const auto& [tag, counts] : usage)
        result.push_back(PoolUsage{tag, counts.blocks, counts.bytes});
    return result;
}

template <>
void StateDeleter<PoolState>::operator()(PoolState* state) const {
    std::default_delete<PoolState>()(state);
}

StatePtr<PoolState> MakePoolState() {
    return StatePtr<PoolState>(std::make_unique<PoolState>().release());
}

std::vector<LockContention> PoolLockContention(const PoolState& pool) {
    LockContention accounts{"pool accounts", PoolState::kShards, 0, 0};
    for (const PoolShard& shard : pool.shards) {
        accounts.waited += shard.mutex.contended();
        accounts.mostAtOne = std::max(accounts.mostAtOne, shard.mutex.contended());
    }
    return {accounts,
            {"pool fault rules", 1, pool.faultMutex.contended(), pool.faultMutex.contended()}};
}

std::vector<PoolUsage> PoolUsageOf(const PoolState& pool) {
    std::map<ULONG, Usage> usage;
    for (const PoolShard& shard : pool.shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [tag, counts] : shard.usage) {
            usage[tag].blocks += counts.blocks;
            usage[tag].bytes += counts.bytes;
        }
    }
    std::vector<PoolUsage> result;
    for (const auto& [tag, counts] : usage)
        result.push_back(PoolUsage{tag, counts.blocks, counts.bytes});
    return result;
}

size_t PoolOutstanding(const PoolState& pool, std::optional<ULONG> tag) {
    size_t blocks = 0;
    for (const PoolShard& shard : pool.shards) {
        std::lock_guard lock(shard.mutex);
        if (!tag)
            blocks += shard.blocks.size();
        else if (auto it = shard.usage.find(*tag); it != shard.usage.end())
            blocks += it->second.blocks;
    }
    return blocks;
}

void PoolAddFault(PoolState& pool, const FaultRule& rule) {
    std::lock_guard lock(pool.faultMutex);
    pool.faults.push_back(FaultState{rule, 0});
    pool.faultCount.store(pool.faults.size(), std::memory_order_release);
}

void PoolClearFaults(PoolState& pool) {
    std::lock_guard lock(pool.faultMutex);
    pool.faults.clear();
    pool.faultCount.store(0, std::memory_order_release);
}

std::optional<ULONG> PoolBlockTag(const void* address) {
    if (!System::exists())
        return std::nullopt;
    PoolShard& shard = ShardOf(Pool(), address);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(address);
    if (it == shard.blocks.end())
        return std::nullopt;
    return it->second.tag;
}

bool ShouldFail(ULONG tag) {
    if (!System::exists())
        return false;
    PoolState& pool = Pool();
    if (pool.faultCount.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lock(pool.faultMutex);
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

namespace {

PVOID AllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const void* caller) {
    // Paged memory may be out on disk; only code that may take a page fault may use it.
    const KIRQL irql = CurrentThreadContext().irql;
    if (IsPaged(PoolType) && irql > APC_LEVEL)
        Violation("PagedPool allocation (tag '" + TagName(Tag) + "') at IRQL " +
                  std::to_string(irql));
    if (ShouldFailCall(FailableCall::Pool, Tag, caller))
        return nullptr;
    size_t alignment = IsCacheAligned(PoolType) ? kCacheAlignment : kPoolAlignment;
    if (NumberOfBytes >= kPageSize)
        alignment = kPageSize;
    // aligned_alloc wants a size that is a multiple of the alignment; a zero-byte block
    // still gets an address of its own.
    const size_t guard = kOwnMemoryChecks ? kGuardBytes : 0;
    const size_t wanted = std::max<size_t>(NumberOfBytes, 1) + guard;
    size_t rounded = (wanted + alignment - 1) / alignment * alignment;
    if (rounded < wanted || wanted < NumberOfBytes)
        return nullptr;
    std::unique_ptr<void, FreeDeleter> memory(std::aligned_alloc(alignment, rounded));
    if (!memory)
        return nullptr;
    std::memset(memory.get(), kFreshFill, NumberOfBytes);
    std::memset(static_cast<UCHAR*>(memory.get()) + NumberOfBytes, kGuardFill,
                rounded - NumberOfBytes);
    PVOID address = memory.get();

    PoolShard& shard = ShardOf(Pool(), address);
    std::lock_guard lock(shard.mutex);
    shard.blocks.emplace(address,
                         Block{std::move(memory), Tag, NumberOfBytes, PoolType, rounded, caller});
    Usage& usage = shard.usage[Tag];
    usage.blocks++;
    usage.bytes += NumberOfBytes;
    return address;
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return AllocatePool(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return AllocatePool(PoolType, NumberOfBytes, kUntaggedTag, __builtin_return_address(0));
}

namespace {

// Removes a block from the accounts, then checks its guard and quarantines it without the
// lock. A violation is reported without any lock held (the handler may look at the system).
void FreeBlock(PVOID P, std::optional<ULONG> expectedTag, const char* caller) {
    PoolState& pool = Pool();
    PoolShard& shard = ShardOf(pool, P);
    std::string problem;
    std::optional<Block> freed;
    {
        std::lock_guard lock(shard.mutex);
        auto it = shard.blocks.find(P);
        if (it == shard.blocks.end()) {
            problem = std::string(caller) + " of " + Hex(P) +
                      ", which is not an allocated block (never allocated or already freed)";
        } else if (expectedTag && *expectedTag != it->second.tag) {
            problem = std::string(caller) + " of " + Hex(P) + " with tag '" +
                      TagName(*expectedTag) + "', but the block was allocated with tag '" +
                      TagName(it->second.tag) + "'";
        } else {
            Block& block = it->second;
            auto usage = shard.usage.find(block.tag);
            usage->second.blocks--;
            usage->second.bytes -= block.size;
            if (usage->second.blocks == 0)
                shard.usage.erase(usage);
            freed = std::move(block);
            shard.blocks.erase(it);
        }
    }
    if (!freed) {
        Violation(problem);
        return;
    }
    std::vector<std::string> problems;
    if (const size_t at = FirstChanged(*freed, freed->size, freed->capacity, kGuardFill);
        at != freed->capacity)
        problems.push_back(std::string(caller) + " of " + Hex(P) + " (tag '" + TagName(freed->tag) +
                           "', " + std::to_string(freed->size) +
                           " bytes): written past its end (at offset " + std::to_string(at) + ")");
    Quarantine(pool, shard, std::move(*freed), problems);
    freed.reset();
    for (const auto& found : problems)
        Violation(found);
}

} // namespace

void ExFreePool(PVOID P) {
    FreeBlock(P, std::nullopt, "ExFreePool");
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock(P, Tag, "ExFreePoolWithTag");
}
