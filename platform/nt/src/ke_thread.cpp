// System threads, thread objects and their handles.
//
// Each thread object lives in a ThreadRecord owned by ThreadState. A system thread's record
// counts its references: one for the open handle, one while the thread runs, one per object
// reference. It is freed once the count is zero; the std::thread is joined before, by whoever
// finds it ended (never by itself). Threads that are not system threads get a record the first
// time they ask for their own object; those live as long as the system.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "futex.h"
#include "low_resources.h"
#include "nt/host_priority.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "se_token_object.h"
#include "system_impl.h"
#include "thread_state.h"

namespace nt {
struct ThreadRecord;
}

// The dispatcher-object face of a thread. Type and State are laid out like an event's so the
// wait code can treat both alike.
struct KTHREAD {
    LONG Type;  // DISPATCHER_TYPE_THREAD
    LONG State; // futex word: 0 running, 1 ended; atomic_ref only
    nt::ThreadRecord* Record;
};
static_assert(offsetof(KTHREAD, Type) == 0 && offsetof(KTHREAD, State) == sizeof(LONG));

namespace nt {

struct ThreadRecord {
    KTHREAD object{DISPATCHER_TYPE_THREAD, 0, this};
    bool system = false;
    PKSTART_ROUTINE routine = nullptr; // set before the thread starts, then read-only
    PVOID context = nullptr;
    std::atomic<KPRIORITY> priority{kDefaultPriority};
    // Guarded by ThreadState::mutex.
    LONG_PTR references = 0;
    bool running = true; // foreign threads count as running for as long as the system lives
    NTSTATUS exitStatus = STATUS_PENDING;
    std::thread thread; // system threads; moved out to be joined once the thread has ended
    // Of `references`, those each module's code holds (by the module's load base).
    std::map<const void*, LONG_PTR> referencesByModule;
};

struct ThreadState {
    std::atomic<uintptr_t> nextHandle{0}; // handle values for every handle table

    mutable std::mutex mutex;      // guards everything below and the records' guarded fields
    std::condition_variable ended; // notified whenever a system thread ends
    std::map<PKTHREAD, std::unique_ptr<ThreadRecord>> objects;
    std::map<HANDLE, PKTHREAD> handles;
    std::map<std::thread::id, PKTHREAD> foreign;

    ~ThreadState();
};

namespace {

std::string Describe(const ThreadRecord& record) {
    char text[96];
    std::snprintf(text, sizeof text, "thread object %p, start routine %p",
                  static_cast<const void*>(&record.object),
                  reinterpret_cast<const void*>(record.routine));
    return text;
}

bool AnySystemThreadRunning(const ThreadState& state) {
    for (const auto& [object, record] : state.objects)
        if (record->system && record->running)
            return true;
    return false;
}

// Joins the system threads that have ended and frees the records nobody refers to any more.
// Joining happens outside the lock: an ending thread takes it one last time on its way out.
void Reap(ThreadState& state) {
    std::vector<std::thread> toJoin;
    std::vector<std::unique_ptr<ThreadRecord>> toFree;
    {
        std::lock_guard lock(state.mutex);
        for (auto it = state.objects.begin(); it != state.objects.end();) {
            ThreadRecord& record = *it->second;
            if (!record.system || record.running) {
                ++it;
                continue;
            }
            if (record.thread.joinable())
                toJoin.push_back(std::move(record.thread));
            if (record.references == 0) {
                toFree.push_back(std::move(it->second));
                it = state.objects.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& thread : toJoin)
        thread.join();
}

// Records the end of a system thread: wakes its waiters and drops the running reference.
void FinishThread(ThreadState& state, ThreadRecord& record, NTSTATUS exitStatus) {
    std::lock_guard lock(state.mutex);
    record.exitStatus = exitStatus;
    record.running = false;
    record.references--;
    std::atomic_ref<LONG>(record.object.State).store(1, std::memory_order_release);
    FutexWakeAll(&record.object.State);
    state.ended.notify_all();
}

void RunSystemThread(ThreadState& state, ThreadRecord& record) {
    ThreadContext& context = CurrentThreadContext();
    context = ThreadContext{};
    context.thread = &record.object;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    try {
        record.routine(record.context);
    } catch (const ThreadTermination& termination) {
        exitStatus = termination.status;
    } catch (...) {
        exitStatus = STATUS_UNHANDLED_EXCEPTION;
        Violation("unhandled exception in a system thread (" + Describe(record) + ")");
    }
    // A thread that ends while it impersonates gives its client's token back.
    DropImpersonation(context);
    if (context.spinLocksHeld > 0)
        Violation("system thread ended holding a spin lock (" + Describe(record) + ")");
    else if (context.irql != PASSIVE_LEVEL)
        Violation("system thread ended at IRQL " + std::to_string(int(context.irql)) + " (" +
                  Describe(record) + ")");
    FinishThread(state, record, exitStatus);
}

ThreadRecord* RecordOf(PKTHREAD thread) {
    return thread ? thread->Record : nullptr;
}

} // namespace

ThreadState::~ThreadState() {
    Reap(*this);
    // Whatever still runs was reported by System's tear-down. Its record cannot be freed
    // under it, so it is let go on purpose.
    std::lock_guard lock(mutex);
    for (auto& [object, record] : objects) {
        if (record->system && record->running) {
            record->thread.detach();
            static_cast<void>(record.release());
        }
    }
}

template <>
void StateDeleter<ThreadState>::operator()(ThreadState* state) const {
    std::default_delete<ThreadState>()(state);
}

StatePtr<ThreadState> MakeThreadState() {
    return StatePtr<ThreadState>(std::make_unique<ThreadState>().release());
}

HANDLE AllocateHandleValue() {
    // Multiples of four, like the handles of the real system; never zero.
    uintptr_t n = Threads().nextHandle.fetch_add(1, std::memory_order_relaxed) + 1;
    return reinterpret_cast<HANDLE>(n * 4);
}

LONG_PTR ReferenceThread(PKTHREAD thread, const void* caller) {
    const void* module = ModuleBase(caller);
    ThreadState& state = Threads();
    std::lock_guard lock(state.mutex);
    ThreadRecord* record = RecordOf(thread);
    ++record->referencesByModule[module];
    return ++record->references;
}

LONG_PTR DereferenceThread(PKTHREAD thread, const void* caller) {
    const void* module = ModuleBase(caller);
    ThreadState& state = Threads();
    LONG_PTR count;
    {
        std::lock_guard lock(state.mutex);
        ThreadRecord* record = RecordOf(thread);
        count = record->references;
        if (count > 0) {
            record->references = --count;
            auto held = record->referencesByModule.find(module);
            if (held != record->referencesByModule.end() && --held->second == 0)
                record->referencesByModule.erase(held);
        } else {
            count = -1;
        }
    }
    if (count < 0) {
        Violation("thread object dereferenced more often than it was referenced");
        return 0;
    }
    if (count == 0)
        Reap(state);
    return count;
}

bool JoinSystemThreads(ThreadState& state, std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool allEnded;
    {
        std::unique_lock lock(state.mutex);
        allEnded =
            state.ended.wait_until(lock, deadline, [&] { return !AnySystemThreadRunning(state); });
    }
    Reap(state);
    return allEnded;
}

std::vector<std::string> RunningThreads(const ThreadState& state) {
    std::lock_guard lock(state.mutex);
    std::vector<std::string> running;
    for (const auto& [object, record] : state.objects)
        if (record->system && record->running)
            running.push_back(Describe(*record));
    return running;
}

std::vector<std::string> RunningThreadsStartedIn(const ThreadState& state,
                                                 const std::function<bool(const void*)>& started) {
    std::vector<std::pair<std::string, const void*>> running;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [object, record] : state.objects)
            if (record->system && record->running)
                running.emplace_back(Describe(*record),
                                     reinterpret_cast<const void*>(record->routine));
    }
    std::vector<std::string> in;
    for (const auto& [description, routine] : running)
        if (started(routine))
            in.push_back(description);
    return in;
}

std::vector<std::string> ThreadReferencesHeldBy(const ThreadState& state, const void* moduleBase) {
    std::vector<std::string> held;
    std::lock_guard lock(state.mutex);
    for (const auto& [object, record] : state.objects) {
        const auto it = record->referencesByModule.find(moduleBase);
        if (moduleBase != nullptr && it != record->referencesByModule.end() && it->second > 0)
            held.push_back(Describe(*record) + ", " + std::to_string(it->second) + " reference(s)");
    }
    return held;
}

std::vector<std::string> ThreadCheckClean(const ThreadState& state) {
    std::vector<std::string> problems;
    for (auto& thread : RunningThreads(state))
        problems.push_back("system thread still running: " + thread);
    std::lock_guard lock(state.mutex);
    for (const auto& [handle, object] : state.handles)
        problems.push_back("thread handle not closed: " + Describe(*object->Record));
    for (const auto& [object, record] : state.objects) {
        bool handleOpen = false;
        for (const auto& [handle, target] : state.handles)
            handleOpen = handleOpen || target == object;
        LONG_PTR expected = (record->running ? 1 : 0) + (handleOpen ? 1 : 0);
        if (record->system && record->references > expected)
            problems.push_back("thread object still referenced: " + Describe(*record));
    }
    return problems;
}

} // namespace nt

using namespace nt;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    if (!ThreadHandle || !StartRoutine)
        return STATUS_INVALID_PARAMETER;
    if (ShouldFailCall(FailableCall::Thread, kThreadTag, __builtin_return_address(0)))
        return STATUS_INSUFFICIENT_RESOURCES;
    ThreadState& state = Threads();
    Reap(state);

    auto record = std::make_unique<ThreadRecord>();
    record->system = true;
    record->routine = StartRoutine;
    record->context = StartContext;
    record->references = 2; // the handle and the running thread
    PKTHREAD object = &record->object;
    HANDLE handle = AllocateHandleValue();
    {
        // The new thread cannot finish (FinishThread takes the lock) before it is entered.
        std::lock_guard lock(state.mutex);
        try {
            record->thread = std::thread(RunSystemThread, std::ref(state), std::ref(*record));
        } catch (const std::system_error&) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        state.objects.emplace(object, std::move(record));
        state.handles.emplace(handle, object);
    }
    *ThreadHandle = handle;
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t(getpid()));
        ClientId->UniqueThread = handle;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    ThreadRecord* record = RecordOf(CurrentThreadContext().thread);
    if (!record || !record->system)
        Violation("PsTerminateSystemThread called outside a system thread");
    throw ThreadTermination{ExitStatus};
}

PKTHREAD KeGetCurrentThread() {
    ThreadContext& context = CurrentThreadContext();
    if (context.thread)
        return context.thread;
    ThreadState& state = Threads();
    std::lock_guard lock(state.mutex);
    auto [it, inserted] = state.foreign.try_emplace(std::this_thread::get_id(), nullptr);
    if (inserted) {
        auto record = std::make_unique<ThreadRecord>();
        it->second = &record->object;
        state.objects.emplace(it->second, std::move(record));
    }
    context.thread = it->second;
    return context.thread;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    const KPRIORITY previous = RecordOf(Thread)->priority.exchange(Priority);
    // Applied to the host thread when the caller sets its own priority; another thread's is
    // only kept.
    if (Thread == CurrentThreadContext().thread)
        nt::ApplyHostPriority(Priority);
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    return RecordOf(Thread)->priority.load();
}

NTSTATUS ZwClose(HANDLE Handle) {
    ThreadState& state = Threads();
    bool threadHandle = false;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.handles.find(Handle);
        if (it != state.handles.end()) {
            it->second->Record->references--;
            state.handles.erase(it);
            threadHandle = true;
        }
    }
    if (!threadHandle) // the I/O manager's handles close outside the thread lock
        return IoCloseHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    Reap(state);
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, PVOID ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID HandleInfo) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectType);
    UNREFERENCED_PARAMETER(AccessMode);
    UNREFERENCED_PARAMETER(HandleInfo);
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    ThreadState& state = Threads();
    std::lock_guard lock(state.mutex);
    auto it = state.handles.find(Handle);
    if (it == state.handles.end())
        return STATUS_INVALID_HANDLE;
    it->second->Record->references++;
    ++it->second->Record->referencesByModule[ModuleBase(__builtin_return_address(0))];
    *Object = it->second;
    return STATUS_SUCCESS;
}
