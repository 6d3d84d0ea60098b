// The kernel stand-in's state behind nt::System, split by area so that each area's source
// file owns its own part. Internal to platform/nt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/system.h"

namespace nt {

struct PoolState;        // ex_pool.cpp: blocks by address, usage by tag, the fault plan
struct TraceState;       // dbg_trace.cpp: the debug trace ring and its log file
struct ThreadState;      // ke_thread.cpp: system threads, their handles, per-thread data
struct IoState;          // io_*.cpp: object namespace, devices, drivers, IRPs, interfaces,
                         // device properties
struct EventLogState;    // io_errorlog.cpp: the system event log
struct FileState;        // io_file.cpp: volumes and open files
struct LowResourceState; // low_resources.cpp: the low-resource plans, driver modules

// Each area creates and destroys its own state.
template <typename T>
struct StateDeleter {
    void operator()(T* state) const; // defined in the area's source file
};
template <typename T>
using StatePtr = std::unique_ptr<T, StateDeleter<T>>;

StatePtr<PoolState> MakePoolState();
StatePtr<TraceState> MakeTraceState();
StatePtr<ThreadState> MakeThreadState();
StatePtr<IoState> MakeIoState();
StatePtr<EventLogState> MakeEventLogState();
StatePtr<FileState> MakeFileState();
StatePtr<LowResourceState> MakeLowResourceState();

struct System::Impl {
    SystemOptions options;
    // Written under clockMutex (setTimeScale), read without it by the scaled waits.
    std::atomic<double> timeScale{1.0};
    // Tells this system's per-thread data from that of an earlier one on the same thread.
    uint64_t generation = 0;
    // The platform clock runs 1/timeScale as fast as real time, so that code measuring time
    // agrees with its scaled waits. Guarded by clockMutex.
    std::mutex clockMutex;
    std::chrono::steady_clock::time_point clockAnchor;
    int64_t clockAnchorTime = 0; // platform time (100 ns units since 1601) at clockAnchor
    int64_t bootTime = 0;        // platform time when the system was created
    // Destroyed in reverse order: the I/O state goes before the threads and the pool.
    StatePtr<LowResourceState> lowResources;
    StatePtr<PoolState> pool;
    StatePtr<TraceState> trace;
    StatePtr<ThreadState> threads;
    StatePtr<EventLogState> eventLog;
    StatePtr<IoState> io;
    StatePtr<FileState> files;
};

// Area accessors for the platform's own code.
PoolState& Pool();
TraceState& Trace();
ThreadState& Threads();
IoState& Io();
EventLogState& EventLogData();
FileState& Files();
LowResourceState& LowResources();

// Reports a verifier violation through the system's handler (aborts by default). Usable
// without a System (then it aborts).
void Violation(const std::string& message);

// Fault plan check for a tag; true when this operation is to fail. Counts the operation.
bool ShouldFail(ULONG tag);

// Per-thread state shared by the areas. Only its own thread touches it; it starts afresh for
// each new System.
struct ThreadContext {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    const ClientAddressSpace* clientSpace = nullptr;
    KTHREAD* thread = nullptr;                // this thread's object, once known (ke_thread.cpp)
    std::shared_ptr<const AccessToken> token; // null: the thread acts for the system
    // The token object the thread impersonates (referenced), and the level it does so at
    // (se_impersonation.cpp). Null: the thread acts for `token`.
    PVOID impersonation = nullptr;
    ULONG impersonationLevel = 0;
};
ThreadContext& CurrentThreadContext();

// Relative 100 ns interval (negative LARGE_INTEGER) scaled by the time scale, as a duration.
std::chrono::nanoseconds ScaledInterval(LONGLONG relative100ns);

// Platform time in 100 ns units since 1601 (KeQuerySystemTime), and since the system was
// created (KeQueryInterruptTime). Both run 1/timeScale as fast as real time.
LONGLONG PlatformTime();
LONGLONG PlatformInterruptTime();
// The real time left until the platform clock reaches `platformTime` (zero if it has).
std::chrono::nanoseconds RealTimeUntil(LONGLONG platformTime);

// Handle values for every kind of handle (threads, files) come from this one source so that
// the handle tables never hand out the same value twice (ke_thread.cpp).
HANDLE AllocateHandleValue();

// Pool tag of the strings the Rtl* functions allocate (and RtlFree*String frees). Code that
// hands a driver a string "to free with RtlFreeUnicodeString" allocates it with this tag.
inline constexpr ULONG kRtlStringTag = PoolTag("Rtls");

// Fault-rule tag of IoCreateDevice (addFault), which allocates the object and its extension.
inline constexpr ULONG kDeviceObjectTag = PoolTag("IoDv");

// Hooks the I/O manager (io_*.cpp) provides to the core.
EventLog& EventLogInterface(EventLogState& state);
std::vector<std::string> IoCheckClean(IoState& state); // outstanding IRPs, devices, ...
std::vector<LockContention> IoLockContention(const IoState& state);
std::vector<LockContention> PoolLockContention(const PoolState& state);
std::vector<std::string> FileCheckClean(FileState& state); // files left open
// The files still open that code `inImage` holds opened, by name.
std::vector<std::string> FilesOpenedBy(FileState& state,
                                       const std::function<bool(const void*)>& inImage);
// Closes a handle of the I/O manager (files); false when it does not know the handle.
bool IoCloseHandle(HANDLE handle);

} // namespace nt
