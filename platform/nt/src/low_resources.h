// The low-resource plans: which module's Nth failable call fails. Internal to platform/nt.
#pragma once

#include <string>
#include <vector>

#include "system_impl.h"

namespace nt {

struct LowResourceState; // guarded by its own mutex

void SetLowResourcePlans(LowResourceState& state, std::vector<LowResourcePlan> plans);
std::vector<LowResourceCount> LowResourceCounts(const LowResourceState& state);

// Whether this call of `kind` is to fail: the tag's fault rules (addFault) and the plans of the
// module whose code is at `caller` (the call's return address) both count it. Failable entry
// points pass __builtin_return_address(0), so a call the platform makes itself counts for the
// platform and not for the driver that asked it for something.
bool ShouldFailCall(FailableCall kind, ULONG tag, const void* caller);

// A loaded driver image is known by its name rather than by the file it came from.
void RegisterDriverModule(const void* addressInImage, const std::string& name);
void UnregisterDriverModule(const void* addressInImage);

// The load base of the module whose code is at `address`, or null.
const void* ModuleBase(const void* address);

// The name of the module whose code is at `address` ("Kilnar", "classpnp", ...), "" when none.
std::string ModuleNameAt(const void* address);

} // namespace nt
