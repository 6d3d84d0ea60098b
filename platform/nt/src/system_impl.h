// The kernel stand-in's state behind nt::System, split by area so that each area's source
// file owns its own part. Internal to platform/nt.
#pragma once

#include <atomic>
#include <memory>

#include "nt/system.h"

namespace nt {

struct PoolState;     // ex_pool.cpp: blocks by address, usage by tag, the fault plan
struct TraceState;    // dbg_trace.cpp: the debug trace ring and its log file
struct ThreadState;   // ke_thread.cpp: system threads, their handles, per-thread data
struct IoState;       // io_*.cpp: object namespace, devices, drivers, IRPs, interfaces,
                      // device properties
struct EventLogState; // io_errorlog.cpp: the system event log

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

struct System::Impl {
    SystemOptions options;
    std::atomic<double> timeScale{1.0};
    // Destroyed in reverse order: the I/O state goes before the threads and the pool.
    StatePtr<PoolState> pool;
    StatePtr<TraceState> trace;
    StatePtr<ThreadState> threads;
    StatePtr<EventLogState> eventLog;
    StatePtr<IoState> io;
};

// Area accessors for the platform's own code.
PoolState& Pool();
TraceState& Trace();
ThreadState& Threads();
IoState& Io();
EventLogState& EventLogData();

// Reports a verifier violation through the system's handler (aborts by default). Usable
// without a System (then it aborts).
void Violation(const std::string& message);

// Fault plan check for a tag; true when this operation is to fail. Counts the operation.
bool ShouldFail(ULONG tag);

// Per-thread state shared by the areas.
struct ThreadContext {
    KIRQL irql = PASSIVE_LEVEL;
    int spinLocksHeld = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    const ClientAddressSpace* clientSpace = nullptr;
};
ThreadContext& CurrentThreadContext();

// Relative 100 ns interval (negative LARGE_INTEGER) scaled by the time scale, as a duration.
std::chrono::nanoseconds ScaledInterval(LONGLONG relative100ns);

} // namespace nt
