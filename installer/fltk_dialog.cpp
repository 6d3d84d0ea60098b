/*
 * Puts the installer's dialog logic in an FLTK window. `dialog_` gets this object as its view and,
 * through `handle_`, as the window that owns its timers; FLTK timeouts come back through
 * `TimerTick` and drive it on. Closing only hides the window, which ends the loop in `runModal`.
 */
#include "fltk_dialog.h"

#include <FL/Fl.H>

#include <cstdlib>

#include "app_icon.h"
#include "dialog_layout.h"

namespace installer {

namespace {

constexpr DialogRect kWindow = ToPixels(kDialogUnits);
constexpr DialogRect kOk = ToPixels(kOkUnits);
constexpr DialogRect kLogBox = ToPixels(kLogBoxUnits);

} // namespace

FltkDialog::FltkDialog(std::string programDirectory, const UpdateReasons* reasons)
    : Fl_Double_Window(kWindow.width, kWindow.height, kDialogCaption),
      log_(kLogBox.x, kLogBox.y, kLogBox.width, kLogBox.height),
      ok_(kOk.x, kOk.y, kOk.width, kOk.height, "OK"), handle_(*this),
      dialog_(std::move(programDirectory), *this, handle_.get(), reasons) {
    // Ends the group FLTK opened for this window, so widgets made later do not become its
    // children.
    end();
    set_modal();
    callback(Close, this); // Escape and the close box end the dialog, as OK does
    ok_.callback(Close, this);
    ok_.labelsize(kDialogFontPixels);
    log_.buffer(&buffer_);
    log_.box(FL_DOWN_BOX); // the edit control's border
    log_.textsize(kDialogFontPixels);
    // Comes last, so that calls to the view during the start find the log box with its buffer
    // attached.
    dialog_.initDialog();
}

FltkDialog::~FltkDialog() {
    // FLTK holds raw pointers to the timer records, so the timeouts go before the map frees them.
    for (auto& [id, timer] : timers_)
        Fl::remove_timeout(TimerTick, timer.get());
    log_.buffer(nullptr);
}

void FltkDialog::runModal() {
    show();
    while (shown())
        Fl::wait();
}

std::string FltkDialog::shownLog() const {
    // The buffer hands out a copy made with malloc.
    std::unique_ptr<char, decltype(&std::free)> text(buffer_.text(), &std::free);
    return std::string(text.get());
}

void FltkDialog::startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) {
    // Starting an id that is already running replaces its timer, so no timeout is left pointing at
    // the old record.
    stopTimer(id);
    // FLTK counts in seconds: 250 ms becomes 0.25.
    auto timer = std::make_unique<Timer>(Timer{this, id, milliseconds / 1000.0, proc});
    Fl::add_timeout(timer->seconds, TimerTick, timer.get());
    timers_[id] = std::move(timer);
}

bool FltkDialog::stopTimer(UINT_PTR id) {
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return false;
    Fl::remove_timeout(TimerTick, found->second.get());
    timers_.erase(found);
    return true;
}

void FltkDialog::TimerTick(void* data) {
    auto* timer = static_cast<Timer*>(data);
    // Re-armed first: the handler may stop the timer, which frees this record.
    Fl::repeat_timeout(timer->seconds, TimerTick, data);
    // Copied out first, because the record may be gone once the handler has run.
    FltkDialog* owner = timer->owner;
    const UINT_PTR id = timer->id;
    if (timer->proc != nullptr)
        timer->proc(owner->handle_.get(), WM_TIMER, id, 0);
    else
        owner->dialog_.onTimer(id);
}

void FltkDialog::Close(Fl_Widget*, void* data) {
    static_cast<FltkDialog*>(data)->hide();
}

void FltkDialog::setIcons() {
    // Fl_RGB_Image refers to the pixels without copying them, so they are kept in members beside
    // the images.
    bigIconPixels_ = AppIconPixels(32);
    smallIconPixels_ = AppIconPixels(16);
    bigIcon_ = std::make_unique<Fl_RGB_Image>(bigIconPixels_.data(), 32, 32, 4);
    smallIcon_ = std::make_unique<Fl_RGB_Image>(smallIconPixels_.data(), 16, 16, 4);
    const Fl_RGB_Image* icons[] = {bigIcon_.get(), smallIcon_.get()};
    Fl_Window::icons(icons, 2);
}

void FltkDialog::showLog(const std::string& text) {
    std::string shown;
    // The log has Windows line ends, while the text buffer breaks lines at '\n' alone.
    for (char c : text)
        if (c != '\r')
            shown += c;
    buffer_.text(shown.c_str());
    // Keep the newest line in view.
    log_.insert_position(buffer_.length());
    log_.show_insert_position();
}

void FltkDialog::enableOk(bool enabled) {
    if (enabled)
        ok_.activate();
    else
        ok_.deactivate();
}

} // namespace installer
