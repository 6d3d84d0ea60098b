// The pool: blocks accounted by address and by tag, and the fault plan that makes chosen
// operations fail on purpose. Behind each block lies a guard that a free checks, and freed
// blocks stay poisoned in a quarantine for a while, so that a write past a block's end or into a
// freed block is reported even without AddressSanitizer (which, when present, does both itself).
#include <algorithm>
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
constexpr UCHAR kGuardFill = 0xFD; // the bytes behind a block's end
constexpr UCHAR kFreedFill = 0xDD; // a freed block, while it waits in the quarantine
constexpr size_t kGuardBytes = 16; // at least this many guard bytes behind each block
constexpr size_t kQuarantineBlocks = 256;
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

// Every allocation and free takes `mutex`, so it is held only for map operations: a block's
// fills and checks (a cache buffer is 150 KiB) run on a block no other thread can reach.
struct PoolState {
    mutable PiMutex mutex; // guards blocks, usage and faults; never held while calling out
    std::map<const void*, Block> blocks;
    std::map<ULONG, Usage> usage; // tags with outstanding blocks only
    std::vector<FaultState> faults;
    // faults.size(), read without the mutex: an allocation looks at the rules only when there
    // are some (nearly always there are none, and every allocation would take the mutex twice).
    std::atomic<size_t> faultCount{0};
    mutable PiMutex quarantineMutex; // guards the two below; never held while calling out
    std::deque<Block> quarantine;    // freed blocks, oldest first, filled with kFreedFill
    size_t quarantineBytes = 0;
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

// Poisons a freed block (no longer in the pool's accounts, so this thread's alone) and moves
// it into the quarantine; the blocks it pushes out are checked and freed, without the lock.
void Quarantine(PoolState& pool, Block block, std::vector<std::string>& problems) {
    if (!kOwnMemoryChecks)
        return; // the memory goes with `block`
    std::memset(block.memory.get(), kFreedFill, block.size);
    std::vector<Block> released;
    {
        std::lock_guard lock(pool.quarantineMutex);
        pool.quarantineBytes += block.capacity;
        pool.quarantine.push_back(std::move(block));
        while (pool.quarantine.size() > kQuarantineBlocks ||
               pool.quarantineBytes > kQuarantineBytes) {
            pool.quarantineBytes -= pool.quarantine.front().capacity;
            released.push_back(std::move(pool.quarantine.front()));
            pool.quarantine.pop_front();
        }
    }
    for (const Block& oldest : released)
        if (std::string problem = CheckFreed(oldest); !problem.empty())
            problems.push_back(std::move(problem));
}

} // namespace

std::vector<std::string> PoolCheckFreed(PoolState& pool) {
    std::vector<std::string> problems;
    std::lock_guard lock(pool.quarantineMutex);
    for (const Block& block : pool.quarantine)
        if (std::string problem = CheckFreed(block); !problem.empty())
            problems.push_back(std::move(problem));
    return problems;
}

std::vector<PoolUsage> PoolUsageOfCallers(const PoolState& pool,
                                          const std::function<bool(const void*)>& whose) {
    std::map<ULONG, Usage> usage;
    {
        std::lock_guard lock(pool.mutex);
        for (const auto& [address, block] : pool.blocks) {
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
    return {
        {"pool accounts", 1, pool.mutex.contended(), pool.mutex.contended()},
        {"pool quarantine", 1, pool.quarantineMutex.contended(), pool.quarantineMutex.contended()}};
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
    pool.faultCount.store(pool.faults.size(), std::memory_order_release);
}

void PoolClearFaults(PoolState& pool) {
    std::lock_guard lock(pool.mutex);
    pool.faults.clear();
    pool.faultCount.store(0, std::memory_order_release);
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
    if (pool.faultCount.load(std::memory_order_acquire) == 0)
        return false;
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

    PoolState& pool = Pool();
    std::lock_guard lock(pool.mutex);
    pool.blocks.emplace(address,
                        Block{std::move(memory), Tag, NumberOfBytes, PoolType, rounded, caller});
    Usage& usage = pool.usage[Tag];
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
    std::string problem;
    std::optional<Block> freed;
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
            freed = std::move(block);
            pool.blocks.erase(it);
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
    Quarantine(pool, std::move(*freed), problems);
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
