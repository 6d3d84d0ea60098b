// Window timers: ticks reach the window's handler or the timer's own procedure, KillTimer
// stops them, and a loop with no timer left ends.
#include <gtest/gtest.h>

#include "win32/timer_loop.h"
#include "win32/winbase.h"
#include "win32/winuser.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {
namespace {

// Runs real timers on a TimerLoopWindow and records which ids tick. SetTimer attaches a timer to
// the window's handle, and run() delivers ticks to the window's handler or to the timer's own
// procedure. It returns false once no timer is left and true after quit().
class TimersTest : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        createEnvironment();
    }
};

// A timer procedure is a plain function and can't capture, so it reaches the running test's vector
// through this pointer, which must be set before the loop starts.
std::vector<UINT_PTR>* gProcTicks = nullptr;

void RecordingProc(HWND window, UINT message, UINT_PTR id, DWORD) {
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(message, WM_TIMER);
    gProcTicks->push_back(id);
    // Killing its own timer on the first tick limits it to one entry and lets the loop end.
    KillTimer(window, id);
}

TEST_F(TimersTest, TicksGoToTheHandlerUntilTheTimerIsKilled) {
    std::vector<UINT_PTR> ticks;
    std::vector<UINT_PTR> procTicks;
    gProcTicks = &procTicks;
    // The handler needs the window it is passed to, which doesn't exist yet; self must be filled
    // in before run().
    win32::TimerLoopWindow* self = nullptr;
    win32::TimerLoopWindow window([&](UINT_PTR id) {
        ticks.push_back(id);
        if (ticks.size() == 3) {
            EXPECT_TRUE(KillTimer(self->handle(), id));
        }
    });
    self = &window;
    EXPECT_EQ(SetTimer(window.handle(), 7, 0, nullptr), 7u);
    EXPECT_EQ(SetTimer(window.handle(), 9, 0, RecordingProc), 9u);
    EXPECT_FALSE(window.run()) << "the loop ends when no timer is left";
    EXPECT_EQ(ticks, (std::vector<UINT_PTR>{7, 7, 7}));
    EXPECT_EQ(procTicks, std::vector<UINT_PTR>{9});
    // Already killed in the handler, so there is nothing left to kill.
    EXPECT_FALSE(KillTimer(window.handle(), 7));
    gProcTicks = nullptr;
}

TEST_F(TimersTest, QuitEndsTheLoopWithTimersStillRunning) {
    win32::TimerLoopWindow* self = nullptr;
    int ticks = 0;
    win32::TimerLoopWindow window([&](UINT_PTR) {
        if (++ticks == 2)
            self->quit();
    });
    self = &window;
    // Nobody kills this timer, so only quit() can end the loop.
    ASSERT_NE(SetTimer(window.handle(), 1, 10, nullptr), 0u);
    EXPECT_TRUE(window.run());
    EXPECT_EQ(ticks, 2);
}

TEST_F(TimersTest, UnknownWindowsHaveNoTimers) {
    const HWND unknown = reinterpret_cast<HWND>(uintptr_t{0xdead0});
    EXPECT_EQ(SetTimer(unknown, 1, 100, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(KillTimer(unknown, 1));
    HWND gone = nullptr;
    {
        win32::TimerLoopWindow window([](UINT_PTR) {});
        gone = window.handle();
    }
    EXPECT_EQ(SetTimer(gone, 1, 100, nullptr), 0u) << "a destroyed window's handle is stale";
}

} // namespace
} // namespace kilnar_test
