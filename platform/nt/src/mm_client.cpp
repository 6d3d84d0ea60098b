// Client memory: probing and copying through the requesting client's address space, so that a
// bad client pointer raises STATUS_ACCESS_VIOLATION instead of crashing the system. The own
// process's memory is copied with a copy that survives faults, or else through the kernel.
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "guarded_copy.h"
#include "nt/ex.h"
#include "nt/io.h"
#include "system_impl.h"

namespace nt {
namespace {

// The top of user space on x86-64 (and the 47-bit layout of other 64-bit hosts).
constexpr uintptr_t kUserSpaceEnd = 0x800000000000ULL;

// This process's id, asked of the kernel once and again in a child after a fork: every copy
// into the own address space names it, and getpid is a system call of its own.
pid_t OwnProcessId() {
    static std::atomic<pid_t> cached{0};
    static const int forgetInChild = pthread_atfork(nullptr, nullptr, [] { cached.store(0); });
    (void)forgetInChild;
    pid_t pid = cached.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

class SelfAddressSpace final : public ClientAddressSpace {
public:
    bool isUserRange(uintptr_t address, size_t length) const override {
        return address != 0 && address + length >= address && address + length <= kUserSpaceEnd;
    }
    bool read(uintptr_t address, void* destination, size_t length) const override {
        if (guarded_)
            return GuardedCopy(destination, reinterpret_cast<const void*>(address), length);
        iovec local{destination, length};
        iovec remote{reinterpret_cast<void*>(address), length};
        return Transferred(process_vm_readv(OwnProcessId(), &local, 1, &remote, 1, 0), length);
    }
    bool write(uintptr_t address, const void* source, size_t length) const override {
        if (guarded_)
            return GuardedCopy(reinterpret_cast<void*>(address), source, length);
        iovec local{const_cast<void*>(source), length};
        iovec remote{reinterpret_cast<void*>(address), length};
        return Transferred(process_vm_writev(OwnProcessId(), &local, 1, &remote, 1, 0), length);
    }

private:
    // A copy guarded against faults costs no system call; process_vm_readv/writev is the way
    // where there is none.
    const bool guarded_ = GuardedCopyAvailable();

    // A transfer that stops short ran into an unmapped page.
    static bool Transferred(ssize_t result, size_t length) {
        return length == 0 || (result >= 0 && size_t(result) == length);
    }
};

void CheckAlignment(uintptr_t address, ULONG alignment) {
    if (alignment > 1 && address % alignment != 0)
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
}

void Probe(uintptr_t address, SIZE_T length, ULONG alignment) {
    if (length == 0)
        return;
    CheckAlignment(address, alignment);
    const ClientAddressSpace* space = CurrentThreadContext().clientSpace;
    if (space && !space->isUserRange(address, length))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

} // namespace

std::unique_ptr<ClientAddressSpace> MakeSelfAddressSpace() {
    return std::make_unique<SelfAddressSpace>();
}

ClientScope::ClientScope(KPROCESSOR_MODE mode, const ClientAddressSpace* space) {
    ThreadContext& context = CurrentThreadContext();
    previousMode_ = context.requestorMode;
    previousSpace_ = context.clientSpace;
    context.requestorMode = mode;
    context.clientSpace = space;
}

ClientScope::~ClientScope() {
    ThreadContext& context = CurrentThreadContext();
    context.requestorMode = previousMode_;
    context.clientSpace = previousSpace_;
}

} // namespace nt

using namespace nt;

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe(reinterpret_cast<uintptr_t>(Address), Length, Alignment);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    Probe(reinterpret_cast<uintptr_t>(Address), Length, Alignment);
}

void MmCopyFromClient(PVOID Destination, const volatile void* ClientAddress, SIZE_T Length) {
    if (Length == 0)
        return;
    auto address = reinterpret_cast<uintptr_t>(ClientAddress);
    const ClientAddressSpace* space = CurrentThreadContext().clientSpace;
    if (!space) {
        std::memcpy(Destination, const_cast<const void*>(ClientAddress), Length);
        return;
    }
    if (!space->isUserRange(address, Length) || !space->read(address, Destination, Length))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

void MmCopyToClient(volatile void* ClientAddress, const void* Source, SIZE_T Length) {
    if (Length == 0)
        return;
    auto address = reinterpret_cast<uintptr_t>(ClientAddress);
    const ClientAddressSpace* space = CurrentThreadContext().clientSpace;
    if (!space) {
        std::memcpy(const_cast<void*>(ClientAddress), Source, Length);
        return;
    }
    if (!space->isUserRange(address, Length) || !space->write(address, Source, Length))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
