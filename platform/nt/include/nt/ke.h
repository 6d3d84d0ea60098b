// Kernel: dispatcher objects, spin locks, IRQL, system threads, waits and delays.
//
// KEVENT and KSPIN_LOCK are plain records that are valid when zeroed, so a zeroed device
// extension holds usable (not signalled, free) objects, and KeInitialize* behaves as on the
// real system. Both are built on Linux futexes; their state words are only touched with
// atomic operations so that the sanitizers see the ordering they give.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

enum EVENT_TYPE : LONG { NotificationEvent = 0, SynchronizationEvent = 1 };

// Every dispatcher object begins with its type word; KeWaitForSingleObject looks at it.
// Events use their EVENT_TYPE (0 or 1), threads DISPATCHER_TYPE_THREAD.
inline constexpr LONG DISPATCHER_TYPE_THREAD = 6;

// Zeroed: a notification event, not signalled.
struct KEVENT {
    LONG Type;    // EVENT_TYPE
    LONG State;   // futex word: 0 not signalled, 1 signalled
    LONG Waiters; // threads inside KeWaitForSingleObject on this event
    LONG Reserved;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// Zeroed: free. Holds the owning thread's id while held.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

inline constexpr LONG IO_NO_INCREMENT = 0;
inline constexpr LONG EVENT_INCREMENT = 1;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. A synchronisation event wakes one waiter and resets;
// a notification event wakes all waiters and stays set.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Waits on an event. Timeout: NULL waits forever; a negative value is a relative interval in
// 100 ns units and is multiplied by the platform time scale; zero polls. Returns
// STATUS_SUCCESS (STATUS_WAIT_0) or STATUS_TIMEOUT. Waiting at DISPATCH_LEVEL or with a spin
// lock held is a verifier violation.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Waits until any one of up to THREAD_WAIT_OBJECTS events is signalled (WaitAny only; a
// synchronisation event that ends the wait is consumed). Returns STATUS_WAIT_0 + the index of
// that event (the lowest signalled one) or STATUS_TIMEOUT; Timeout as for
// KeWaitForSingleObject. WaitBlockArray must be NULL.
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout, PVOID WaitBlockArray);
// Sleeps for a relative (negative, 100 ns units, scaled) interval.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; returns the IRQL to restore.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
void KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
inline void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    *OldIrql = KfAcquireSpinLock(SpinLock);
}
inline void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KfReleaseSpinLock(SpinLock, NewIrql);
}

KIRQL KeGetCurrentIrql();
KIRQL KfRaiseIrql(KIRQL NewIrql);
void KfLowerIrql(KIRQL NewIrql);

// Threads.
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct OBJECT_ATTRIBUTES;
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
using PKSTART_ROUTINE = void (*)(PVOID StartContext);

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;

// Creates a system thread. The returned handle refers to the thread object and must be
// closed with ZwClose; the thread itself runs until its routine returns or it calls
// PsTerminateSystemThread. Thread creation can be made to fail by the fault plan.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
// Keeps the priority; when a thread sets its own, the host thread gets a matching nice value
// (31 gives -20, the default 8 gives 0) if the host allows it, and silently keeps its own
// otherwise. Real-time scheduling classes are not used.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Closes a handle (threads now, files with the file system). Returns STATUS_INVALID_HANDLE
// for an unknown handle.
NTSTATUS ZwClose(HANDLE Handle);
// A thread object is a dispatcher object: KeWaitForSingleObject on it returns once the thread
// has ended. Get it, referenced, from the handle with ObReferenceObjectByHandle (ob.h).

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime();
