// The remove-lock holders of each device, noted as the class library takes and releases the
// lock, and the reports of a lock used against its rules.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "io_state.h"
#include "nt/remove_lock_holders.h"

namespace nt {

namespace {

// Keeps a list per device of who holds its remove lock: an acquire appends an entry, a release
// lowers the caller's count and erases an entry of its tag, and RemoveLockHolders lists what is
// left. Report texts are built under the I/O lock, while the device's record is certain to exist,
// and passed to Violation after the lock is let go.
std::string Address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string DescribeLocked(const detail::DeviceObjectState& state) {
    if (state.removeLockHolders.empty())
        return "none";
    std::string list;
    for (const auto& holder : state.removeLockHolders) {
        if (!list.empty())
            list += "; ";
        list +=
            "tag " + Address(holder.tag) + " at " + holder.file + ":" + std::to_string(holder.line);
    }
    return list;
}

std::string DeviceName(const detail::DeviceObjectState& state) {
    return state.name.empty() ? "device " + Address(&state.object) : state.name;
}

} // namespace

void RemoveLockAcquired(PDEVICE_OBJECT device, PVOID tag, PCSTR file, ULONG line, bool removed) {
    std::string problem;
    {
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        auto* state = FindDeviceLocked(io, device);
        if (state == nullptr)
            return;
        // Recorded even when the lock was already removed, so that the matching release finds its
        // entry.
        state->removeLockHolders.push_back({tag, file != nullptr ? file : "?", line});
        if (removed)
            problem = "remove lock of " + DeviceName(*state) +
                      " acquired after its removal, by tag " + Address(tag) + " at " +
                      (file != nullptr ? file : "?") + ":" + std::to_string(line);
    }
    if (!problem.empty())
        Violation(problem);
}

LONG RemoveLockRelease(PDEVICE_OBJECT device, PVOID tag, LONG& ioCount) {
    std::vector<std::string> problems;
    LONG countAfter = 0;
    {
        IoState& io = Io();
        std::lock_guard guard(io.lock);
        // Lowered under the lock, together with the erase below, so a release that reaches zero
        // sees the entries of earlier releases already gone.
        countAfter = std::atomic_ref<LONG>(ioCount).fetch_sub(1) - 1;
        auto* state = FindDeviceLocked(io, device);
        if (state == nullptr || countAfter < 0)
            return countAfter;
        auto& holders = state->removeLockHolders;
        // The latest acquire of the tag is the one released.
        auto it = std::find_if(holders.rbegin(), holders.rend(),
                               [tag](const auto& holder) { return holder.tag == tag; });
        // A reverse iterator's base() lies one past its element, hence the std::next: with tags A,
        // B, A, releasing A erases index 2 and keeps the first two.
        if (it == holders.rend())
            problems.push_back(
                "remove lock of " + DeviceName(*state) + " released by tag " + Address(tag) +
                ", which does not hold it (holders: " + DescribeLocked(*state) + ")");
        else
            holders.erase(std::next(it).base());
        // Checked after the erase, so the releaser's own entry is not listed. One call can give
        // both reports: with A and B holding, a second release by A finds no entry and brings the
        // count to zero while B remains.
        if (countAfter == 0 && !holders.empty())
            problems.push_back(
                "remove lock of " + DeviceName(*state) +
                " reached a count of zero while still held by: " + DescribeLocked(*state));
    }
    for (const auto& problem : problems)
        Violation(problem);
    return countAfter;
}

std::string RemoveLockHolders(PDEVICE_OBJECT device) {
    IoState& io = Io();
    std::lock_guard guard(io.lock);
    auto* state = FindDeviceLocked(io, device);
    return state != nullptr ? DescribeLocked(*state) : "none";
}

} // namespace nt
