// The guarded copy is one string-move instruction. A fault signal whose instruction pointer is
// that instruction's resumes the copy's routine just after it, where the bytes left to move
// become its result: no state to set up per copy, and no fault of any other code is touched.
#include "guarded_copy.h"

#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdint>

#if defined(__x86_64__) && defined(__linux__)

// Returns the number of bytes not copied. The fault handler moves a faulting move on to the
// resume label, with the count register holding what was left.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl kilnar_guarded_copy
    .hidden kilnar_guarded_copy
    .type kilnar_guarded_copy, @function
kilnar_guarded_copy:
    .cfi_startproc
    movq %rdx, %rcx
    .globl kilnar_guarded_copy_move
    .hidden kilnar_guarded_copy_move
kilnar_guarded_copy_move:
    rep movsb
    .globl kilnar_guarded_copy_resume
    .hidden kilnar_guarded_copy_resume
kilnar_guarded_copy_resume:
    movq %rcx, %rax
    ret
    .cfi_endproc
    .size kilnar_guarded_copy, .-kilnar_guarded_copy
    .popsection
)");

extern "C" {
__attribute__((visibility("hidden"))) size_t kilnar_guarded_copy(void* destination,
                                                                 const void* source, size_t length);
__attribute__((visibility("hidden"))) extern const char kilnar_guarded_copy_move[];
__attribute__((visibility("hidden"))) extern const char kilnar_guarded_copy_resume[];
}

namespace nt {
namespace {

// What handled each fault signal before the guard, to pass every other fault on to. Written
// once, before the guard's handler can run, and only read after.
struct PreviousHandlers {
    struct sigaction segv {};
    struct sigaction bus {};
};
PreviousHandlers previous;

void PassOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction& before = signal == SIGBUS ? previous.bus : previous.segv;
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    // A code of zero or less: somebody sent the signal; a positive one: the processor's fault.
    const bool sent = info->si_code <= 0;
    if (before.sa_handler == SIG_IGN && sent)
        return; // ignored, as it was without the guard
    if (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN) {
        // The process ends the way it would have without the guard (a core where cores are
        // kept): a fault by running its instruction again on return, a sent signal by being
        // sent again, delivered once this handler returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        if (sent)
            raise(signal);
        return;
    }
    before.sa_handler(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    auto* machine = static_cast<ucontext_t*>(context);
    greg_t& ip = machine->uc_mcontext.gregs[REG_RIP];
    // A positive code: the processor's fault, not a signal somebody sent.
    if (info->si_code > 0 && ip == greg_t(kilnar_guarded_copy_move)) {
        ip = greg_t(kilnar_guarded_copy_resume);
        return;
    }
    const int interrupted = errno;
    PassOn(signal, info, context);
    errno = interrupted;
}

bool InstallFaultHandler() {
    struct sigaction guard {};
    guard.sa_sigaction = OnFault;
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&guard.sa_mask);
    return sigaction(SIGSEGV, &guard, &previous.segv) == 0 &&
           sigaction(SIGBUS, &guard, &previous.bus) == 0;
}

} // namespace

bool GuardedCopyAvailable() {
    // The handler goes in with the first use and stays for the process's life: the copy it
    // guards may run on any thread at any time after.
    static const bool installed = InstallFaultHandler();
    return installed;
}

bool GuardedCopy(void* destination, const void* source, size_t length) {
    return kilnar_guarded_copy(destination, source, length) == 0;
}

} // namespace nt

#else

namespace nt {

bool GuardedCopyAvailable() {
    return false;
}

bool GuardedCopy(void*, const void*, size_t) {
    return false;
}

} // namespace nt

#endif
