// InstKilnar on a console: the same sequence, its log printed as it grows, and the dialog's
// end (the OK button enabled) taken as the user's OK.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "installer_dialog.h"
#include "win32/timer_loop.h"

namespace installer {

class ConsoleDialog final : public DialogView {
public:
    ConsoleDialog(std::string programDirectory, std::ostream& out, const UpdateReasons* reasons);

    // Runs the sequence to its end. True when it ended with the driver installed; false when
    // an update failed, nothing was installed, or it stopped without ending (no timer left).
    [[nodiscard]] bool run();

    void setIcons() override {}
    void showLog(const std::string& text) override;
    void enableOk(bool enabled) override;

private:
    std::ostream& out_;
    size_t printed_ = 0; // characters of the log already printed
    win32::TimerLoopWindow window_;
    InstallerDialog dialog_;
};

} // namespace installer
