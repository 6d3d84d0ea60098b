// The structured-exception stand-in: raising a status and classifying the exception being
// handled.
#include <new>

#include "nt/ex.h"
#include "system_impl.h"
#include "thread_state.h"

void ExRaiseStatus(NTSTATUS Status) {
    throw NtException(Status);
}

NTSTATUS GetExceptionCode() {
    if (!std::current_exception()) {
        nt::Violation("GetExceptionCode called outside an exception handler");
        return STATUS_UNHANDLED_EXCEPTION;
    }
    try {
        throw;
    } catch (const NtException& e) {
        return e.status();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (const nt::ThreadTermination&) {
        // A terminating thread is not an error to handle: let it go on unwinding.
        throw;
    } catch (...) {
        return STATUS_UNHANDLED_EXCEPTION;
    }
}
