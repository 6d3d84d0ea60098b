// A window without a screen, for programs run on a console: the thread that calls run() is
// the window's thread; it sleeps until the next timer is due and delivers the tick there.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "win32/environment.h"

namespace win32 {

class TimerLoopWindow final : public Window {
public:
    // Receives each tick of a timer started without a TIMERPROC (its WM_TIMER).
    using TimerHandler = std::function<void(UINT_PTR id)>;
    explicit TimerLoopWindow(TimerHandler onTimer);

    void startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) override;
    bool stopTimer(UINT_PTR id) override;

    // Delivers ticks until quit() is called or no timer runs any more. True when quit()
    // ended it.
    bool run();
    void quit() { quit_ = true; }
    [[nodiscard]] HWND handle() const { return handle_.get(); }

private:
    struct Timer {
        std::chrono::milliseconds period;
        TIMERPROC proc;
        std::chrono::steady_clock::time_point due;
    };
    TimerHandler onTimer_;
    // Touched only by the window's thread, like everything of a window.
    std::map<UINT_PTR, Timer> timers_;
    bool quit_ = false;
    WindowHandle handle_;
};

} // namespace win32
