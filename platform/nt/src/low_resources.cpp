// Systematic low resources: the plans that fail a module's Nth failable call, and the modules
// calls come from.
#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include "low_resources.h"
#include "nt/acting_as_system.h"
#include "pool_state.h"

namespace nt {

namespace {

struct KindName {
    FailableCall kind;
    const char* name;
};
// Read in both directions: KindNamed turns a plan's text into a kind, and FailableCallName turns a
// kind into text for the trace. A kind with no entry here cannot be named in a plan and prints as
// "?".
constexpr KindName kKindNames[] = {
    {FailableCall::Any, "any"},
    {FailableCall::Pool, "pool"},
    {FailableCall::Irp, "irp"},
    {FailableCall::Thread, "thread"},
    {FailableCall::FileOpen, "file"},
    {FailableCall::Device, "device"},
    {FailableCall::DriverExtension, "extension"},
    {FailableCall::ErrorLogEntry, "errorlog"},
};

std::optional<FailableCall> KindNamed(std::string_view name) {
    for (const auto& entry : kKindNames)
        if (name == entry.name)
            return entry.kind;
    return std::nullopt;
}

// Splits at the first two colons. For "classpnp:pool:3+", first is 8 and second is 13, so the
// module is "classpnp", the kind "pool" and the count "3+", which becomes failAt 3 with
// everyLaterToo set. On failure it fills `error` and returns nothing.
std::optional<LowResourcePlan> ParsePlan(std::string_view text, std::string& error) {
    const size_t first = text.find(':');
    // A missing first colon is carried over as npos, so the one check below covers both colons.
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) {
        error = "'" + std::string(text) + "' is not <module>:<kind>:<N>[+]";
        return std::nullopt;
    }
    LowResourcePlan plan;
    plan.module = std::string(text.substr(0, first));
    const std::string_view kind = text.substr(first + 1, second - first - 1);
    std::string_view count = text.substr(second + 1);
    if (plan.module.empty()) {
        error = "'" + std::string(text) + "' names no module";
        return std::nullopt;
    }
    auto named = KindNamed(kind);
    if (!named) {
        error = "'" + std::string(kind) + "' is not a kind of failable call";
        return std::nullopt;
    }
    plan.kind = *named;
    if (count.ends_with('+')) {
        plan.everyLaterToo = true;
        count.remove_suffix(1);
    }
    auto [end, status] = std::from_chars(count.data(), count.data() + count.size(), plan.failAt);
    // from_chars stops at the first character that is not a digit, so "3x" parses as 3 and only
    // the end check rejects it. Empty and overflowing numbers come back as an error status. Zero
    // is refused because calls are counted from 1.
    if (status != std::errc() || end != count.data() + count.size() || plan.failAt == 0) {
        error = "'" + std::string(count) + "' is not a call number (1, 2, ...)";
        return std::nullopt;
    }
    return plan;
}

struct PlanState {
    LowResourcePlan plan;
    LowResourceCount count;
};

// The module name a shared object's file gives: libkilnar-classpnp.so -> classpnp.
std::string NameFromFile(const char* file) {
    if (file == nullptr || *file == '\0')
        return "";
    std::string name = std::filesystem::path(file).filename().string();
    // Cuts at the first ".so", so a version suffix goes too: libfoo.so.1 becomes libfoo.
    if (const size_t so = name.find(".so"); so != std::string::npos)
        name.erase(so);
    // The order matters, since "kilnar-" is at the front only after "lib" has been removed.
    for (std::string_view prefix : {"lib", "kilnar-"})
        if (name.starts_with(prefix))
            name.erase(0, prefix.size());
    return name;
}

// How deep the calling thread is in ActingAsSystemScope; only its own thread touches it.
thread_local int t_actingAsSystem = 0;

} // namespace

// A depth rather than a flag, so that the end of a nested scope does not switch the plans back on
// while an outer scope is still open.
ActingAsSystemScope::ActingAsSystemScope() {
    ++t_actingAsSystem;
}

ActingAsSystemScope::~ActingAsSystemScope() {
    --t_actingAsSystem;
}

struct LowResourceState {
    mutable std::mutex mutex; // guards everything below; never held while calling out
    std::vector<PlanState> plans;
    std::map<const void*, std::string> driverModules; // by the image's load base
    // Whether any plan is set: failable calls skip finding their module when none is.
    std::atomic<bool> active{false};
};

template <>
void StateDeleter<LowResourceState>::operator()(LowResourceState* state) const {
    std::default_delete<LowResourceState>()(state);
}

StatePtr<LowResourceState> MakeLowResourceState() {
    return StatePtr<LowResourceState>(std::make_unique<LowResourceState>().release());
}

// All or nothing: one bad plan discards those already parsed. Empty text fails, and so does a
// trailing comma, because ParsePlan is then given an empty string.
std::optional<std::vector<LowResourcePlan>> ParseLowResourcePlans(std::string_view text,
                                                                  std::string& error) {
    std::vector<LowResourcePlan> plans;
    for (;;) {
        const size_t comma = text.find(',');
        auto plan = ParsePlan(text.substr(0, comma), error);
        if (!plan)
            return std::nullopt;
        plans.push_back(std::move(*plan));
        if (comma == std::string_view::npos)
            return plans;
        text.remove_prefix(comma + 1); // a plan must follow the comma
    }
}

std::string FailableCallName(FailableCall kind) {
    for (const auto& entry : kKindNames)
        if (entry.kind == kind)
            return entry.name;
    return "?";
}

// Replaces the whole set, and each plan's counts start again from zero. An empty vector turns the
// plans off.
void SetLowResourcePlans(LowResourceState& state, std::vector<LowResourcePlan> plans) {
    std::lock_guard lock(state.mutex);
    state.plans.clear();
    for (auto& plan : plans)
        state.plans.push_back(PlanState{std::move(plan), {}});
    state.active.store(!state.plans.empty());
}

// A copy taken under the lock, in the order the plans were set.
std::vector<LowResourceCount> LowResourceCounts(const LowResourceState& state) {
    std::lock_guard lock(state.mutex);
    std::vector<LowResourceCount> counts;
    for (const auto& plan : state.plans)
        counts.push_back(plan.count);
    return counts;
}

namespace {

// The caller must hold state.mutex. A name registered for the image's load base wins over the one
// derived from its file name. `function` is left null when the address is null, lies in no loaded
// image or has no known symbol.
std::string ModuleNameLocked(const LowResourceState& state, const void* address,
                             const char** function) {
    Dl_info info{};
    *function = nullptr;
    if (address == nullptr || dladdr(address, &info) == 0)
        return "";
    *function = info.dli_sname;
    auto it = state.driverModules.find(info.dli_fbase);
    return it != state.driverModules.end() ? it->second : NameFromFile(info.dli_fname);
}

} // namespace

// Takes no lock of this file, so the thread code can call it before taking its own.
const void* ModuleBase(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}

void RegisterDriverModule(const void* addressInImage, const std::string& name) {
    const void* base = ModuleBase(addressInImage);
    if (base == nullptr)
        return;
    LowResourceState& state = LowResources();
    std::lock_guard lock(state.mutex);
    state.driverModules[base] = name;
}

// The image must still be loaded, or its address no longer resolves to the base it was registered
// under. A null base erases nothing, because RegisterDriverModule never stores one.
void UnregisterDriverModule(const void* addressInImage) {
    const void* base = ModuleBase(addressInImage);
    LowResourceState& state = LowResources();
    std::lock_guard lock(state.mutex);
    state.driverModules.erase(base);
}

std::string ModuleNameAt(const void* address) {
    if (!System::exists())
        return "";
    LowResourceState& state = LowResources();
    std::lock_guard lock(state.mutex);
    const char* function = nullptr;
    return ModuleNameLocked(state, address, &function);
}

// Two independent sources can fail a call: ShouldFail for a nonzero tag, and the plans that match
// the caller's module and kind. `caller` must be an address inside the calling module, such as the
// return address PsCreateSystemThread passes.
bool ShouldFailCall(FailableCall kind, ULONG tag, const void* caller) {
    if (!System::exists())
        return false;
    bool fail = tag != 0 && ShouldFail(tag);
    LowResourceState& state = LowResources();
    // Calls made inside an ActingAsSystemScope are not counted either, so they do not shift the
    // call numbers a plan sees. The tag's verdict still stands for them.
    if (!state.active.load() || t_actingAsSystem > 0)
        return fail;
    std::string note;
    {
        std::lock_guard lock(state.mutex);
        const char* function = nullptr;
        const std::string module = ModuleNameLocked(state, caller, &function);
        // There is no early exit, so each matching plan counts the call even if another has
        // already failed it. With classpnp:any:2 and classpnp:pool:1, an irp call followed by a
        // pool call brings the first plan to 2 and the second to 1, and both fail the pool call;
        // the note describes the later plan.
        for (auto& entry : state.plans) {
            const LowResourcePlan& plan = entry.plan;
            if (plan.module != module || (plan.kind != FailableCall::Any && plan.kind != kind))
                continue;
            const uint64_t n = ++entry.count.counted;
            // With failAt 3, only the third matching call fails; with "3+", the third and all
            // after it do.
            if (n == plan.failAt || (plan.everyLaterToo && n > plan.failAt)) {
                entry.count.failed++;
                fail = true;
                note = "Verifier: low resources: failing " + module + "'s failable call " +
                       std::to_string(n) + " (" + FailableCallName(kind) + ", tag '" +
                       TagName(tag) + "') from " + (function ? function : "?") + "\n";
            }
        }
    }
    if (!note.empty())
        System::current().trace().append(note);
    return fail;
}

} // namespace nt
