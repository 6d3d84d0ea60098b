// System threads and thread objects, as the rest of the platform sees them. Internal to
// platform/nt.
//
// A KTHREAD begins like every dispatcher object: its first LONG is DISPATCHER_TYPE_THREAD and
// its second LONG is a futex word, 0 while the thread runs and 1 once it has ended (set with
// release order, all waiters woken). The rest of it is private to ke_thread.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "system_impl.h"

namespace nt {

// Thrown by PsTerminateSystemThread and caught by the thread's start-up code. Deliberately not
// derived from std::exception, and GetExceptionCode rethrows it, so a driver's catch-all
// handler does not stop a thread from ending.
struct ThreadTermination {
    NTSTATUS status;
};

// Object references on a thread object (ObfReferenceObject/ObfDereferenceObject dispatch here
// for objects whose type is DISPATCHER_TYPE_THREAD). Return the new count. The object is freed
// once the thread has ended, its handle is closed and no reference remains.
// `caller`: the code that takes or drops the reference, so that an unloading image can be told
// the references its own code still holds.
LONG_PTR ReferenceThread(PKTHREAD thread, const void* caller);
LONG_PTR DereferenceThread(PKTHREAD thread, const void* caller);

// For System: join the ended threads and wait, at most `timeout`, for the rest to end. True
// when no system thread is running any more.
bool JoinSystemThreads(ThreadState& state, std::chrono::nanoseconds timeout);
// For System: threads still running, handles not closed, references not released.
std::vector<std::string> ThreadCheckClean(const ThreadState& state);
// For System's tear-down: the threads still running, one line each.
std::vector<std::string> RunningThreads(const ThreadState& state);
// The system threads still running whose start routine `started(routine)` holds, one line each.
std::vector<std::string> RunningThreadsStartedIn(const ThreadState& state,
                                                 const std::function<bool(const void*)>& started);
// The thread objects that code of the module at `moduleBase` has referenced (by handle or
// object) more often than it has dereferenced them, one line each.
std::vector<std::string> ThreadReferencesHeldBy(const ThreadState& state, const void* moduleBase);

} // namespace nt
