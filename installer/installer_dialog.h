// InstKilnar's dialog: the installation sequence, one step per tick of the step timer, with
// the log it shows. The window around it (a screen dialog or the console) implements
// DialogView and delivers the timer ticks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_reasons.h"
#include "win32/windef.h"

namespace installer {

// What the sequence asks of the window that shows it.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual void setIcons() = 0;                       // icon 128, big and small
    virtual void showLog(const std::string& text) = 0; // the log box shows the whole text
    virtual void enableOk(bool enabled) = 0;
};

class InstallerDialog {
public:
    static constexpr UINT_PTR kStepTimer = 1;
    static constexpr UINT kStepMilliseconds = 100;

    // `programDirectory` has no trailing backslash; `window` owns the step timer; `reasons`
    // (may be null) tells why the running system refused an update.
    InstallerDialog(std::string programDirectory, DialogView& view, HWND window,
                    const UpdateReasons* reasons);

    void initDialog();
    void onTimer(UINT_PTR id);

    [[nodiscard]] const std::string& logText() const { return logText_; }
    [[nodiscard]] const std::vector<std::string>& hardwareIds() const { return hardwareIds_; }
    // The OK button has been enabled: the sequence has ended.
    [[nodiscard]] bool finished() const { return finished_; }
    // The sequence ended with the driver in place for the recorders: no update failed, and a
    // device was updated or the INF is in the store for a recorder connected later.
    [[nodiscard]] bool succeeded() const {
        return finished_ && !anyFailed_ && (anyUpdated_ || infInStore_);
    }

private:
    // False when nothing could be installed: the sequence has ended.
    [[nodiscard]] bool registrationStep();
    void updateNextDevice();
    void finish();
    void end();

    const std::string programDirectory_;
    DialogView& view_;
    const HWND window_;
    const UpdateReasons* const reasons_;

    // All of these are touched only by the window's thread.
    std::string logText_;
    std::string infPath_;
    std::vector<std::string> hardwareIds_;
    int32_t idCount_ = 0;
    int32_t nextId_ = 0;
    bool anyUpdated_ = false;
    bool rebootNeeded_ = false;
    bool anyFailed_ = false;  // an update failed otherwise than for want of a device
    bool infInStore_ = false; // the INF went into the store, or an identical copy was there
    UINT_PTR timerId_ = 0;
    bool finished_ = false;
};

} // namespace installer
