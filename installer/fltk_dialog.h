// InstKilnar's dialog on the screen: resource 102 as an FLTK window, the step timer on FLTK's
// timeouts. Everything runs in the thread that runs FLTK's event loop.
#pragma once

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer_dialog.h"
#include "win32/environment.h"

namespace installer {

class FltkDialog final : public Fl_Double_Window, public win32::Window, public DialogView {
public:
    // `reasons` (may be null) tells why the running system refused an update.
    FltkDialog(std::string programDirectory, const UpdateReasons* reasons);
    ~FltkDialog() override;

    // Shows the dialog modally and returns when it is closed (OK, Escape or the close box).
    void runModal();

    [[nodiscard]] bool finished() const { return dialog_.finished(); }
    [[nodiscard]] bool okEnabled() const { return ok_.active() != 0; }
    [[nodiscard]] std::string shownLog() const;

    // win32::Window
    void startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) override;
    bool stopTimer(UINT_PTR id) override;
    // DialogView
    void setIcons() override;
    void showLog(const std::string& text) override;
    void enableOk(bool enabled) override;

private:
    struct Timer {
        FltkDialog* owner;
        UINT_PTR id;
        double seconds;
        TIMERPROC proc;
    };
    static void TimerTick(void* data);
    static void Close(Fl_Widget* widget, void* data);

    // The widgets are members: each adds itself to the window when made and takes itself
    // out when destroyed, before the window is. The buffer outlives the log box.
    Fl_Text_Buffer buffer_;
    Fl_Text_Editor log_;
    Fl_Return_Button ok_;
    std::vector<uint8_t> bigIconPixels_, smallIconPixels_;
    std::unique_ptr<Fl_RGB_Image> bigIcon_, smallIcon_;
    std::map<UINT_PTR, std::unique_ptr<Timer>> timers_;
    win32::WindowHandle handle_;
    InstallerDialog dialog_;
};

} // namespace installer
