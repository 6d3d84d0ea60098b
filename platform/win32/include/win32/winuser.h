// Timers of a window: SetTimer starts (or restarts) a periodic timer whose ticks the
// window's own thread delivers as WM_TIMER, KillTimer stops it.
#pragma once

#include "win32/windef.h"
#include "win32/winerror.h"

inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT USER_TIMER_MINIMUM = 10;

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

extern "C" {

// Windowless timers are not supported: hWnd must be a window (win32::WindowHandle).
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

} // extern "C"
