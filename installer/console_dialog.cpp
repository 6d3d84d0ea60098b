#include "console_dialog.h"

namespace installer {

ConsoleDialog::ConsoleDialog(std::string programDirectory, std::ostream& out,
                             const UpdateReasons* reasons)
    : out_(out), window_([this](UINT_PTR id) { dialog_.onTimer(id); }),
      dialog_(std::move(programDirectory), *this, window_.handle(), reasons) {}

bool ConsoleDialog::run() {
    dialog_.initDialog();
    window_.run();
    return dialog_.succeeded();
}

void ConsoleDialog::showLog(const std::string& text) {
    // The log only grows: print what is new, with the console's line ends.
    for (size_t i = printed_; i < text.size(); ++i)
        if (text[i] != '\r')
            out_ << text[i];
    out_.flush();
    printed_ = text.size();
}

void ConsoleDialog::enableOk(bool enabled) {
    if (enabled)
        window_.quit();
}

} // namespace installer
