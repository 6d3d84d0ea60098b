// The structured-exception stand-in: what GetExceptionCode makes of each kind of exception.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "nt/ex.h"

namespace {

// Runs the body and calls GetExceptionCode inside the catch-all handler: the call takes no
// argument, so it has to work from the exception being handled there. A body that returns normally
// gives STATUS_SUCCESS, which lets the table below hold a case that throws nothing.
NTSTATUS CodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

TEST(ExExceptionTest, ExceptionsMapToStatusCodes) {
    struct Case {
        const char* name;
        std::function<void()> body;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"raised status", [] { ExRaiseStatus(STATUS_DEVICE_NOT_READY); }, STATUS_DEVICE_NOT_READY},
        {"NtException", [] { throw NtException(STATUS_ACCESS_VIOLATION); },
         STATUS_ACCESS_VIOLATION},
        {"bad_alloc", [] { throw std::bad_alloc(); }, STATUS_NO_MEMORY},
        {"other std exception", [] { throw std::runtime_error("x"); }, STATUS_UNHANDLED_EXCEPTION},
        {"not an exception class", [] { throw 42; }, STATUS_UNHANDLED_EXCEPTION},
        {"nothing thrown", [] {}, STATUS_SUCCESS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodeOf(c.body), c.expected) << c.name;
}

TEST(ExExceptionTest, FinallyGuardRunsOnEveryExit) {
    int runs = 0;
    try {
        // Destroyed while the raised status unwinds the try block, so the count is already 1 when
        // the handler is entered.
        FinallyGuard guard([&] { ++runs; });
        ExRaiseStatus(STATUS_UNSUCCESSFUL);
    } catch (...) {
    }
    {
        // The ordinary end of a scope must run it as well, which makes 2.
        FinallyGuard guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 2);
}

} // namespace
