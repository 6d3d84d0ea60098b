// Executive: pool, structured-exception stand-ins.
#pragma once

#include <exception>

#include "nt/status.h"
#include "nt/types.h"

// Pool. Every block is accounted by tag; NonPagedPoolCacheAligned and PagedPoolCacheAligned
// blocks are aligned to the cache line. A NULL result means failure (the fault plan can make
// chosen allocations fail, see nt/verifier.h).
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePool(PVOID P);
void ExFreePoolWithTag(PVOID P, ULONG Tag);

// Structured exception handling stand-in.
//
// A driver's __try/__except becomes try { ... } catch (...) { code = GetExceptionCode(); }.
// ExRaiseStatus throws an NtException carrying the status; a fault on a client buffer raises
// STATUS_ACCESS_VIOLATION; std::bad_alloc maps to STATUS_NO_MEMORY; anything else to
// STATUS_UNHANDLED_EXCEPTION. Termination handlers (__finally) are RAII guards.
class NtException : public std::exception {
public:
    explicit NtException(NTSTATUS status) : status_(status) {}
    NTSTATUS status() const { return status_; }
    const char* what() const noexcept override { return "NT exception"; }

private:
    NTSTATUS status_;
};

[[noreturn]] void ExRaiseStatus(NTSTATUS Status);

// The code of the exception being handled. Call only inside a catch block.
NTSTATUS GetExceptionCode();

// Runs a callable when the scope ends, whichever way: the __finally of the platform.
template <typename F>
class [[nodiscard]] FinallyGuard {
public:
    explicit FinallyGuard(F f) : f_(f) {}
    ~FinallyGuard() { f_(); }
    FinallyGuard(const FinallyGuard&) = delete;
    FinallyGuard& operator=(const FinallyGuard&) = delete;

private:
    F f_;
};
