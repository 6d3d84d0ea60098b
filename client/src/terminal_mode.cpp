#include "terminal_mode.h"

#include <unistd.h>

namespace kilnar_cli {

KeysMode::KeysMode(int fd) : fd_(fd) {
    if (isatty(fd_) == 0 || tcgetattr(fd_, &saved_) != 0)
        return;
    termios keys = saved_;
    // Keys as they come, not echoed; Ctrl-C still raises SIGINT, which the view turns into
    // its end.
    keys.c_lflag &= tcflag_t(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &keys) == 0;
}

KeysMode::~KeysMode() {
    if (active_)
        (void)tcsetattr(fd_, TCSANOW, &saved_);
}

} // namespace kilnar_cli
