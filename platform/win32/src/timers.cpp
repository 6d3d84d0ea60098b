// SetTimer and KillTimer, and the console window's timer loop.
#include <algorithm>
#include <thread>

#include "win32/environment.h"
#include "win32/timer_loop.h"
#include "win32/winbase.h"
#include "win32/winuser.h"

using win32::Environment;

// The window keeps the timers, and its loop calls lpTimerFunc, or the window's own handler when
// that is null.
extern "C" UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    win32::Window* window = Environment::current().findWindow(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Raising short periods to the minimum also keeps a period of 0 from making the loop spin.
    window->startTimer(nIDEvent, std::max(uElapse, USER_TIMER_MINIMUM), lpTimerFunc);
    // 0 is the failure result, so success with id 0 has to return something else.
    return nIDEvent == 0 ? 1 : nIDEvent;
}

extern "C" BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    win32::Window* window = Environment::current().findWindow(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!window->stopTimer(uIDEvent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace win32 {

TimerLoopWindow::TimerLoopWindow(TimerHandler onTimer)
    : onTimer_(std::move(onTimer)), handle_(*this) {}

void TimerLoopWindow::startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) {
    const std::chrono::milliseconds period(milliseconds);
    // Assigning by id restarts a timer that already exists, with a new period, procedure and first
    // tick.
    timers_[id] = Timer{period, proc, std::chrono::steady_clock::now() + period};
}

bool TimerLoopWindow::stopTimer(UINT_PTR id) {
    return timers_.erase(id) == 1;
}

// Runs ticks on the calling thread until quit_ is set, giving true, or no timers remain, giving
// false. Both are looked at between ticks, so a sleep or handler under way is finished first.
bool TimerLoopWindow::run() {
    while (!quit_ && !timers_.empty()) {
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](auto& a, auto& b) { return a.second.due < b.second.due; });
        std::this_thread::sleep_until(next->second.due);
        // The id and procedure are copied because the handler may stop this timer, which would
        // leave next pointing at an erased entry. The due time moves on from the old one, not from
        // now: with a period of 100 ms, a tick due at 100 whose handler ends at 130 is followed by
        // one at 200.
        const UINT_PTR id = next->first;
        const TIMERPROC proc = next->second.proc;
        // The next tick is due one period on; the handler may stop or restart the timer.
        next->second.due += next->second.period;
        if (proc != nullptr)
            proc(handle_.get(), WM_TIMER, id, 0);
        else
            onTimer_(id);
    }
    return quit_;
}

} // namespace win32
