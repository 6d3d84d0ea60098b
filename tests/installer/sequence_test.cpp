// The installation sequence against the scripted system: what the log says, which IDs are
// asked for, whether the INF goes to the store, and one ID per tick with the timer stopped
// while a step runs.
#include <gtest/gtest.h>

#include "sequence_fixture.h"

namespace kilnar_test {
namespace {

namespace fs = std::filesystem;
using Result = win32::DeviceInstaller::Result;

// Both lines have the "%name% = section, ID" form the sequence takes hardware IDs from. Their
// order matters: CdRomA is asked for before CdRomB, and the expected logs and the asked lists
// follow that order.
const char* const kTwoIds = "[Kilnar_Models]\r\n"
                            "%A% = Kilnar_install, SCSI\\CdRomA\r\n"
                            "%B% = Kilnar_install, SCSI\\CdRomB\r\n";

// One row is a whole run: what the system is given (inf, answers, reasons) and what must come out
// of it (log, infStored, asked, succeeded).
struct SequenceCase {
    const char* name;
    std::optional<std::string> inf; // nullopt: no Kilnar.inf beside the program
    // Keyed by hardware ID. An ID without an entry matches no device: it is still asked for, but
    // gets no line of its own in the log.
    std::map<std::string, Result> answers;
    // Looked up by the exact ID, so a reason filed under another ID must not appear. The log then
    // falls back to the error code's own text, or to the bare code when there is none.
    std::map<std::string, std::string> reasons; // the system's words for a refused update
    const char* log;                            // after the heading
    bool infStored;
    std::vector<std::string> asked;
    // One failed update makes this false even when another ID was updated, and so does an INF
    // without IDs. Finding no matching device is still a success.
    bool succeeded; // what a console run's exit status says
};

// Two rules run through the rows. infStored is true exactly when the INF gave IDs and none of them
// was updated, whether they failed or matched nothing. The line about the installed driver appears
// once at least one update succeeded, and the reboot line follows it if an update asked for one.
const SequenceCase kSequenceCases[] = {
    {"NoInf",
     std::nullopt,
     {},
     {},
     "No devices IDs were found in the INF file.\r\n",
     false,
     {},
     false},
    {"InfWithoutModelsLines",
     "[Version]\r\n[Kilnar_install]\r\nCopyFiles = Kilnar_Files\r\n",
     {},
     {},
     "No devices IDs were found in the INF file.\r\n",
     false,
     {},
     false},
    {"NoMatchingDevice",
     kTwoIds,
     {},
     {},
     "No compatible devices were found.\r\n",
     true,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     true},
    {"OnlyTheSecondOfTwoMatches",
     kTwoIds,
     {{"SCSI\\CdRomB", Result{ERROR_SUCCESS, false}}},
     {},
     "Update for 'SCSI\\CdRomB' succeeded\r\n"
     "The Kilnar.sys driver has been successfully installed.\r\n",
     false,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     true},
    {"FailingUpdateWithTheSystemsReason",
     kTwoIds,
     {{"SCSI\\CdRomA", Result{ERROR_GEN_FAILURE, false}}},
     {{"SCSI\\CdRomA", "this host binds every device to its configured image"}},
     "Update for 'SCSI\\CdRomA' failed - GetLastError = 0x1F (this host binds every device to "
     "its configured image)\r\n"
     "No compatible devices were found.\r\n",
     true,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     false},
    {"FailingUpdateWithoutAReasonShowsTheCodesText",
     kTwoIds,
     {{"SCSI\\CdRomA", Result{ERROR_ACCESS_DENIED, false}}},
     {{"SCSI\\CdRomB", "a reason for another ID"}},
     "Update for 'SCSI\\CdRomA' failed - GetLastError = 0x5 (Access is denied.)\r\n"
     "No compatible devices were found.\r\n",
     true,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     false},
    {"FailingUpdateWithASetupErrorWithoutText",
     kTwoIds,
     {{"SCSI\\CdRomB", Result{0xE0000203, false}}},
     {},
     "Update for 'SCSI\\CdRomB' failed - GetLastError = 0xE0000203\r\n"
     "No compatible devices were found.\r\n",
     true,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     false},
    {"OneUpdatedAndOneFailed",
     kTwoIds,
     {{"SCSI\\CdRomA", Result{ERROR_SUCCESS, false}},
      {"SCSI\\CdRomB", Result{ERROR_ACCESS_DENIED, false}}},
     {{"SCSI\\CdRomB", "only root and kilnard's own user may update drivers"}},
     "Update for 'SCSI\\CdRomA' succeeded\r\n"
     "Update for 'SCSI\\CdRomB' failed - GetLastError = 0x5 (only root and kilnard's own user "
     "may update drivers)\r\n"
     "The Kilnar.sys driver has been successfully installed.\r\n",
     false,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     false},
    {"BothMatchAndOneWantsAReboot",
     kTwoIds,
     {{"SCSI\\CdRomA", Result{ERROR_SUCCESS, true}},
      {"SCSI\\CdRomB", Result{ERROR_SUCCESS, false}}},
     {},
     "Update for 'SCSI\\CdRomA' succeeded\r\n"
     "Update for 'SCSI\\CdRomB' succeeded\r\n"
     "The Kilnar.sys driver has been successfully installed.\r\n"
     "Reboot the computer to load the driver.\r\n",
     false,
     {"SCSI\\CdRomA", "SCSI\\CdRomB"},
     true},
};

class SequenceTest : public SequenceFixture, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, LogsItsOutcomeAndStoresTheInfOnlyWhenNothingWasUpdated) {
    const SequenceCase& c = GetParam();
    createEnvironment();
    // With nullopt the file is never created, which must log the same as an INF that has no models
    // lines.
    if (c.inf)
        WriteFile(programDir_ / "Kilnar.inf", *c.inf);
    installer_->answers = c.answers;
    reasons_.reasons = c.reasons;

    const int ticks = runToEnd();
    // One tick serves one ID, but the first tick comes even when there are none: two IDs take 2
    // ticks, and an empty list takes max(1, 0) = 1.
    EXPECT_EQ(ticks, std::max<int>(1, static_cast<int>(c.asked.size())));
    EXPECT_EQ(dialog_->logText(), std::string(kHeading) + c.log);
    ASSERT_FALSE(view_->shown.empty());
    EXPECT_EQ(view_->shown.back(), dialog_->logText()) << "the box shows the final log";
    EXPECT_TRUE(view_->okEnabled);
    EXPECT_TRUE(dialog_->finished());
    EXPECT_EQ(dialog_->succeeded(), c.succeeded);
    // runToEnd also gives up after 100 ticks, so an empty timer map shows that the dialog stopped
    // the timer itself.
    EXPECT_TRUE(window_->timers.empty()) << "the timer is not restarted after the end";

    // The calls are compared in order and include the IDs no device matched, so a skipped,
    // repeated or reordered request fails the case.
    std::vector<std::string> asked;
    for (const auto& call : installer_->calls) {
        asked.push_back(call.hardwareId);
        EXPECT_EQ(call.infPath, programDir_ / "Kilnar.inf");
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(fs::exists(root_ / "inf" / "oem0.inf"), c.infStored);
    // Only rows that have an INF set infStored, so the optional holds a value here. A new row must
    // keep to that.
    if (c.infStored) {
        EXPECT_EQ(ReadFile(root_ / "inf" / "oem0.inf"), *c.inf);
    }
}

// GoogleTest builds the test names from the rows' names, so each must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Outcomes, SequenceTest, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The service key and the driver file do not depend on the INF: the single tick of a run without
// IDs still writes both.
TEST_F(SequenceFixture, AMissingInfStillLeavesTheServiceKeyAndTheDriverFile) {
    createEnvironment();
    runToEnd();
    EXPECT_EQ(dialog_->logText(),
              std::string(kHeading) + "No devices IDs were found in the INF file.\r\n");
    EXPECT_EQ(ReadFile(root_ / "System32" / "drivers" / "Kilnar.sys"), kDriverImage);
    registry::KeyId service = 0;
    ASSERT_EQ(environment_->registry().openPath("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kilnar",
                                                service),
              registry::Error::Ok);
    std::vector<registry::Value> values;
    ASSERT_EQ(environment_->registry().values(service, values), registry::Error::Ok);
    // The count covers every value under the service key, so adding or dropping one in the
    // installation changes this number.
    EXPECT_EQ(values.size(), 8u);
}

// Steps through the dialog by hand instead of calling runToEnd, so that the state before the first
// tick and between ticks can be checked.
TEST_F(SequenceFixture, EachTickUpdatesOneIdWithTheTimerStoppedWhileItRuns) {
    createEnvironment();
    WriteFile(programDir_ / "Kilnar.inf", std::string(kTwoIds) + "%C% = Kilnar_install, C\r\n");
    // Called from within onTimer while an update is in progress, the one moment at which the
    // stopped timer can be seen. By the time onTimer returns, the timer is running again unless
    // that was the last ID.
    installer_->onCall = [this](const std::string& id) {
        EXPECT_FALSE(window_->running(installer::InstallerDialog::kStepTimer))
            << "the step timer runs while " << id << " is updated";
    };
    openDialog();
    dialog_->initDialog();
    EXPECT_TRUE(view_->iconsSet);
    EXPECT_FALSE(view_->okEnabled);
    EXPECT_EQ(window_->timers, (std::map<UINT_PTR, UINT>{{1, 100}}));
    // initDialog shows the heading once. That first text is why the count below is tick + 1: 2
    // after the first tick, 4 after the third.
    EXPECT_EQ(view_->shown, std::vector<std::string>{kHeading});
    EXPECT_FALSE(fs::exists(root_ / "System32" / "drivers" / "Kilnar.sys"))
        << "nothing is installed before the first tick";

    for (size_t tick = 1; tick <= 3; ++tick) {
        ASSERT_TRUE(window_->running(1)) << "tick " << tick;
        dialog_->onTimer(1);
        EXPECT_EQ(installer_->calls.size(), tick);
        EXPECT_EQ(view_->shown.size(), tick + 1) << "the log is shown after every tick";
        // OK comes on in the tick that handles the last ID; no extra tick is needed to finish.
        EXPECT_EQ(view_->okEnabled, tick == 3);
    }
    EXPECT_TRUE(window_->timers.empty());
    EXPECT_EQ(dialog_->hardwareIds(),
              (std::vector<std::string>{"SCSI\\CdRomA", "SCSI\\CdRomB", "C"}));
}

TEST_F(SequenceFixture, ASecondRunFindsItsInfAlreadyInTheStore) {
    createEnvironment();
    WriteFile(programDir_ / "Kilnar.inf", kTwoIds);
    runToEnd();
    ASSERT_TRUE(fs::exists(root_ / "inf" / "oem0.inf"));
    // Only the driver image changes between the runs. The INF keeps its bytes, so the second run
    // meets an identical copy in the store.
    WriteFile(programDir_ / "Kilnar.sys", "a newer image");
    // runToEnd opens a new dialog on the same root, so the log starts again from the heading while
    // the store keeps what the first run left.
    runToEnd();
    EXPECT_EQ(dialog_->logText(), std::string(kHeading) +
                                      "No compatible devices were found.\r\n"
                                      "SetupCopyOEMInf failed - GetLastError = 0x50\r\n"
                                      "The INF is in the system's INF store already, from an "
                                      "earlier installation.\r\n");
    // A duplicate must not be stored under the next free name.
    EXPECT_FALSE(fs::exists(root_ / "inf" / "oem1.inf"));
    EXPECT_TRUE(dialog_->succeeded()) << "the identical copy in the store serves later recorders";
    EXPECT_EQ(ReadFile(root_ / "System32" / "drivers" / "Kilnar.sys"), "a newer image")
        << "the driver file is overwritten";
}

} // namespace
} // namespace kilnar_test
