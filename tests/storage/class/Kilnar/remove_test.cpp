// Plug-and-play removal steps.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "kilnar.h"
#include "kilnar_messages.h"

namespace kilnar_test {
namespace {

// Drives one plugged recorder through single removal steps and checks the answer, the trace text
// and what remains of the device. Set-up loads the driver, plugs the recorder and keeps a pointer
// to its writer extension, which tests read directly after steps that leave the device in place.
// Tests that need the device in use call open(), and tear-down closes that handle before the base
// fixture is torn down.
class RemoveTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        node_ = plugRecorder();
        ASSERT_NE(fdoOf(node_), nullptr);
        writer_ = CdRecorderWriterExtension(fdoOf(node_));
    }
    void TearDown() override {
        if (handle_)
            handle_->close();
        handle_.reset();
        DriverFixture::TearDown();
    }
    // Counts over the whole system, not just node_, so a second plugged device raises the result.
    size_t enabledInterfaces() {
        size_t enabled = 0;
        for (const auto& info : sys().interfaces())
            enabled += info.enabled ? 1 : 0;
        return enabled;
    }
    void open() { ASSERT_EQ(nt::DeviceHandle::open("\\Device\\VeVaveru0", handle_), STATUS_SUCCESS); }

    pnp::DeviceNode* node_ = nullptr;
    PWRITER_EXTENSION writer_ = nullptr;
    std::unique_ptr<nt::DeviceHandle> handle_;
};

TEST_F(RemoveTest, QueryRemoveWhileOpenIsRefusedAndCancelled) {
    open();
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Query\n"));
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: device is open\n"));
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Cancel\n"));
    EXPECT_EQ(writer_->reinitCheckValue, REINIT_CHECK_VALUE);
    EXPECT_FALSE(writer_->bShutdownDone);
}

// No job or handle exists here: the recording status alone, set by hand under statusLock, makes
// the query busy.
TEST_F(RemoveTest, QueryRemoveDuringAJobIsBusyRecording) {
    KIRQL irql = KfAcquireSpinLock(&writer_->statusLock);
    writer_->statusRecord.recordingStatus = RECSTAT_IN_PROCESS;
    KfReleaseSpinLock(&writer_->statusLock, irql);
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice response: busy recording\n"));
    irql = KfAcquireSpinLock(&writer_->statusLock);
    writer_->statusRecord.recordingStatus = RECSTAT_COMPLETE;
    KfReleaseSpinLock(&writer_->statusLock, irql);
}

// Once Remove has succeeded the checks go through sys() and no longer touch writer_, whose device
// is gone.
TEST_F(RemoveTest, QueryThenRemoveShutsTheDeviceDown) {
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::QueryRemove), STATUS_SUCCESS);
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::Remove), STATUS_SUCCESS);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Remove\n"));
    EXPECT_EQ(sys().findDevice("\\Device\\VeVaveru0"), nullptr);
    EXPECT_EQ(enabledInterfaces(), 0u);
}

// The handle stays open and no Remove follows, so the extension can still be read after the step.
TEST_F(RemoveTest, SurpriseRemovalLogsTheMarksAndFreesNothing) {
    open();
    nt::TraceCapture trace;
    EXPECT_EQ(pnp_->remove(*node_, pnp::RemovalStep::SurpriseRemoval), STATUS_SUCCESS);
    EXPECT_TRUE(trace.contains("Kilnar[0]: CdRecorderRemoveDevice - Surprise Removal\n"));
    EXPECT_EQ(writer_->bSurpriseRemoved, 1u);
    EXPECT_FALSE(writer_->bShutdownDone);

    // Stays empty if no record matches, which fails the comparison below; with several matches the
    // last one counts.
    std::vector<ULONG> dump;
    for (const auto& record : sys().eventLog().records())
        if (static_cast<ULONG>(record.errorCode()) == MSG_UNEXPECTED_REMOVAL)
            dump = record.dumpData();
    EXPECT_EQ(dump, (std::vector<ULONG>{0, 0, 1}));
}

// The recorder from set-up keeps its own interface enabled, so the count goes from 2 to 1, not to
// 0.
TEST_F(RemoveTest, CacheDriveRemovalDisablesItsInterface) {
    pnp::DeviceNode* cache = plug(MakeTarget("DARID", "DESKTOP", "1.00", 0));
    PWRITER_EXTENSION writer = CdRecorderWriterExtension(fdoOf(cache));
    ASSERT_TRUE(writer->bCacheDrive);
    EXPECT_EQ(enabledInterfaces(), 2u);
    EXPECT_EQ(pnp_->remove(*cache, pnp::RemovalStep::Remove), STATUS_SUCCESS);
    EXPECT_EQ(enabledInterfaces(), 1u);
}

} // namespace
} // namespace kilnar_test
