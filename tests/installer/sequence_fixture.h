// The installer's dialog driven by hand: a window whose step timer the test fires, a view
// that records what the dialog shows, and the scripted device installer standing for the
// running system.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer_dialog.h"
#include "win32_environment_fixture.h"

namespace kilnar_test {

class ManualWindow final : public win32::Window {
public:
    void startTimer(UINT_PTR id, UINT milliseconds, TIMERPROC) override {
        timers[id] = milliseconds;
    }
    bool stopTimer(UINT_PTR id) override { return timers.erase(id) == 1; }
    [[nodiscard]] bool running(UINT_PTR id) const { return timers.count(id) != 0; }

    std::map<UINT_PTR, UINT> timers; // running timers and their periods
};

class RecordingView final : public installer::DialogView {
public:
    void setIcons() override { iconsSet = true; }
    void showLog(const std::string& text) override { shown.push_back(text); }
    void enableOk(bool enabled) override { okEnabled = enabled; }

    bool iconsSet = false;
    bool okEnabled = true; // the dialog must disable it first
    std::vector<std::string> shown;
};

// The running system's reasons for refused updates, as the test gives them.
class ScriptedReasons final : public installer::UpdateReasons {
public:
    [[nodiscard]] std::string failureReason(const std::string& hardwareId) const override {
        const auto found = reasons.find(hardwareId);
        return found == reasons.end() ? std::string() : found->second;
    }
    std::map<std::string, std::string> reasons;
};

inline constexpr const char* kHeading = "Kilnar Driver Installation...\r\n\r\n";
inline constexpr const char* kDriverImage = "the driver image's bytes";

class SequenceFixture : public Win32EnvironmentFixture {
protected:
    void SetUp() override {
        Win32EnvironmentFixture::SetUp();
        WriteFile(programDir_ / "Kilnar.sys", kDriverImage);
    }

    // A fresh dialog in a fresh window, as a new start of the program makes it.
    void openDialog() {
        dialog_.reset();
        handle_.reset();
        window_ = std::make_unique<ManualWindow>();
        view_ = std::make_unique<RecordingView>();
        handle_ = std::make_unique<win32::WindowHandle>(*window_);
        dialog_ = std::make_unique<installer::InstallerDialog>(Win32Path(programDir_), *view_,
                                                               handle_->get(), &reasons_);
    }

    // Starts the dialog and fires the step timer while it runs; returns the ticks it took.
    int runToEnd() {
        openDialog();
        dialog_->initDialog();
        int ticks = 0;
        while (window_->running(installer::InstallerDialog::kStepTimer) && ticks < 100) {
            dialog_->onTimer(installer::InstallerDialog::kStepTimer);
            ++ticks;
        }
        return ticks;
    }

    void TearDown() override {
        dialog_.reset();
        handle_.reset();
        Win32EnvironmentFixture::TearDown();
    }

    ScriptedReasons reasons_;
    std::unique_ptr<ManualWindow> window_;
    std::unique_ptr<RecordingView> view_;
    std::unique_ptr<win32::WindowHandle> handle_;
    std::unique_ptr<installer::InstallerDialog> dialog_;
};

} // namespace kilnar_test
