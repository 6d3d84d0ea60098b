// The pool's interface to the rest of the core (system.cpp). Internal to platform/nt.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system_impl.h"

namespace nt {

std::vector<PoolUsage> PoolUsageOf(const PoolState& pool);
// Outstanding blocks, of one tag or of all.
size_t PoolOutstanding(const PoolState& pool, std::optional<ULONG> tag);
void PoolAddFault(PoolState& pool, const FaultRule& rule);
void PoolClearFaults(PoolState& pool);
// The tag of the block that begins at `address`, or nothing when no allocated block begins
// there. Never touches the memory at the address.
std::optional<ULONG> PoolBlockTag(const void* address);
// Freed blocks still in the quarantine that were written after their free, one line each.
std::vector<std::string> PoolCheckFreed(PoolState& pool);
// Outstanding blocks allocated by code for which `whose(return address)` holds, by tag.
std::vector<PoolUsage> PoolUsageOfCallers(const PoolState& pool,
                                          const std::function<bool(const void*)>& whose);

} // namespace nt
