// The installation sequence. The first tick registers the service, copies the driver, scans
// the INF and updates the first ID; each later tick updates one more ID, so the window stays
// responsive and the log grows line by line. The timer is stopped while a step runs.
#include "installer_dialog.h"

#include <string>

#include "error_text.h"
#include "inf_scan.h"
#include "install_paths.h"
#include "log_format.h"
#include "log_texts.h"
#include "service_registration.h"
#include "win32/newdev.h"
#include "win32/setupapi.h"
#include "win32/winbase.h"
#include "win32/winuser.h"

namespace installer {

InstallerDialog::InstallerDialog(std::string programDirectory, DialogView& view, HWND window,
                                 const UpdateReasons* reasons)
    : programDirectory_(std::move(programDirectory)), view_(view), window_(window),
      reasons_(reasons) {}

void InstallerDialog::initDialog() {
    view_.setIcons();
    anyUpdated_ = false;
    rebootNeeded_ = false;
    anyFailed_ = false;
    infInStore_ = false;
    nextId_ = 0;
    infPath_ = programDirectory_ + "\\Kilnar.inf";
    logText_ = kLogHeading;
    view_.enableOk(false);
    timerId_ = SetTimer(window_, kStepTimer, kStepMilliseconds, nullptr);
    view_.showLog(logText_);
}

void InstallerDialog::onTimer(UINT_PTR id) {
    if (id != kStepTimer)
        return;
    KillTimer(window_, timerId_);
    if (nextId_ == 0) {
        if (!registrationStep()) {
            end();
            view_.showLog(logText_);
            return;
        }
        if (idCount_ == 0) {
            logText_ += kLogNoIds;
            end();
            view_.showLog(logText_);
            return; // no update is tried and the timer stays stopped
        }
    }
    updateNextDevice();
    ++nextId_;
    if (nextId_ == idCount_)
        finish();
    else
        timerId_ = SetTimer(window_, kStepTimer, kStepMilliseconds, nullptr);
    view_.showLog(logText_);
}

bool InstallerDialog::registrationStep() {
    // Every path is checked before the first write: a root whose paths do not fit is refused
    // as a whole instead of getting a service key without its driver.
    InstallPaths paths;
    if (!CheckInstallPaths(programDirectory_, paths, logText_))
        return false;

    RegisterService();
    RegisterEventSource();

    const std::string source = programDirectory_ + "\\Kilnar.sys";
    const std::string destination = paths.systemDirectory + "\\drivers\\Kilnar.sys";
    (void)CopyFileA(source.c_str(), destination.c_str(), FALSE);

    hardwareIds_ = ScanInf(infPath_, logText_);
    idCount_ = static_cast<int32_t>(hardwareIds_.size());
    return true;
}

void InstallerDialog::updateNextDevice() {
    const std::string& id = hardwareIds_[static_cast<size_t>(nextId_)];
    BOOL rebootRequired = FALSE;
    if (UpdateDriverForPlugAndPlayDevicesA(window_, id.c_str(), infPath_.c_str(), INSTALLFLAG_FORCE,
                                           &rebootRequired)) {
        anyUpdated_ = true;
        logText_ += LogLine(kLogUpdateSucceeded, id.c_str());
        if (rebootRequired)
            rebootNeeded_ = true;
        return;
    }
    // No present device with this ID is no failure: the next ID may have one.
    const DWORD error = GetLastError();
    if (error == ERROR_NO_SUCH_DEVINST)
        return;
    anyFailed_ = true;
    std::string reason = reasons_ != nullptr ? reasons_->failureReason(id) : std::string();
    if (reason.empty())
        reason = ErrorText(error);
    logText_ += LogLine(kLogUpdateFailed, id.c_str(), static_cast<unsigned>(error),
                        ReasonSuffix(reason).c_str());
}

void InstallerDialog::finish() {
    if (anyUpdated_) {
        logText_ += kLogInstalled;
    } else {
        logText_ += kLogNoDevices;
        // A recorder connected later finds the driver through the INF store.
        if (SetupCopyOEMInfA(infPath_.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0,
                             nullptr, nullptr)) {
            infInStore_ = true;
        } else {
            const DWORD error = GetLastError();
            logText_ += LogLine(kLogCopyInfFailed, static_cast<unsigned>(error));
            infInStore_ = error == ERROR_FILE_EXISTS; // an identical copy serves as well
            if (infInStore_)
                logText_ += kLogInfAlreadyStored;
        }
        // No system answered: nothing that is plugged in now uses the driver.
        if (const std::string socket = reasons_ != nullptr ? reasons_->unansweredSystem() : "";
            !socket.empty()) {
            logText_ += LogLine(kLogNoHost, socket.c_str());
            anyFailed_ = true;
        }
    }
    if (rebootNeeded_)
        logText_ += kLogReboot;
    end();
}

void InstallerDialog::end() {
    finished_ = true;
    view_.enableOk(true);
}

} // namespace installer
