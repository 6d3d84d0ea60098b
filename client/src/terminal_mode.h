// A terminal's keys one by one, without echo, for as long as the object lives: what an
// interactive view needs to read `q`. The terminal gets its own settings back when the object
// goes, which includes the way out after Ctrl-C or SIGTERM (the interrupts end the view, not
// the process).
#pragma once

#include <termios.h>

namespace kilnar_cli {

class KeysMode {
public:
    // Nothing changes when `fd` is not a terminal.
    explicit KeysMode(int fd);
    ~KeysMode();
    KeysMode(const KeysMode&) = delete;
    KeysMode& operator=(const KeysMode&) = delete;

    [[nodiscard]] bool active() const { return active_; }

private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

} // namespace kilnar_cli
